#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang 14 with libFuzzer, AddressSanitizer
# and UBSan) and runs each for a bounded time, as many at once as there are
# cores. A crash, a leak, a time-out or a failed check in any target fails
# the run; its input is kept in build-fuzz/ and the target's log is printed.
#   tools/fuzz.sh [seconds per target, default 30]
# The committed seeds in fuzz/corpus/<target>/ are read, never written: new
# inputs of a run go to a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc)
targets=(visitor_frame backend_frame console_request uuid encoding decrypt options http_route upgrade_check ws_frame)

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j"$jobs" >/dev/null

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local target=$1 dict=()
  case $target in
    visitor_frame | backend_frame | console_request) dict=(-dict=fuzz/dict/json.dict) ;;
    http_route | upgrade_check) dict=(-dict=fuzz/dict/http.dict) ;;
  esac
  mkdir -p "$results/$target"
  if build-fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/"$target"- "${dict[@]}" "$results/$target" fuzz/corpus/"$target" \
      >"$results/$target.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$results/$target.log")
    echo "fuzz_$target: ${runs:-?} inputs, no failure"
  else
    echo "fuzz_$target: FAILED"
    tail -n 60 "$results/$target.log"
    touch "$results/$target.failed"
  fi
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    sleep 1
  done
  run_one "$target" &
done
wait

if compgen -G "$results/*.failed" >/dev/null; then
  exit 1
fi
