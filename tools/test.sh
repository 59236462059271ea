#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the whole suite under
# AddressSanitizer+UBSan, the channel tests under ThreadSanitizer, then the
# whole suite on the release build. The output ends with the test runners'
# own summaries (ctest, then node's).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

# Runs ctest in a build folder (more ctest options may follow), printing only
# its summary unless a test fails.
quiet_ctest() {
  local log dir=$1
  shift
  log=$(mktemp)
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

set -e
step "set-up"
bash tools/setup.sh --test
npm ci --no-audit --no-fund --loglevel=error

step "builds"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Asan -DQUORVEL_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Tsan -DQUORVEL_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target quorvel test_net test_store test_relay
set +e

status=0
e2e_tests=(tests/e2e/*.test.mjs)

step "AddressSanitizer+UBSan: every C++ test and the relay end to end"
quiet_ctest build-asan || status=1
# The loss test's crowd is smaller under the sanitizers, whose relay is
# several times slower; the release run below has the full one.
export QUORVEL_LOSS_VISITORS=150
QUORVEL_BIN=build-asan/quorvel node --test --test-reporter=dot "${e2e_tests[@]}" || status=1

step "ThreadSanitizer: the channel tests"
TSAN_OPTIONS=halt_on_error=1 quiet_ctest build-tsan -L 'net|store|relay' || status=1
QUORVEL_BIN=build-tsan/quorvel node --test --test-reporter=dot "${e2e_tests[@]}" || status=1
unset QUORVEL_LOSS_VISITORS

step "fuzzing: every parser of outside input for 20 s"
bash tools/fuzz.sh 20 || status=1

step "deployment: package, systemd unit, nginx, example backends"
bash tools/test-deploy.sh build || status=1

step "release build: every test"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
node --test tests/e2e/ tests/sdk/ tests/widget/ tests/build/ || status=1

step "release build: the protocol tests again, on PostgreSQL"
QUORVEL_TEST_STORE=postgresql node --test --test-reporter=dot tests/e2e/conversation.test.mjs \
  tests/e2e/backends.test.mjs tests/e2e/frames.test.mjs tests/e2e/descriptors.test.mjs \
  tests/e2e/served_files.test.mjs tests/e2e/console_live.test.mjs || status=1

step "release build: three relays as one behind nginx, on PostgreSQL and Redis"
node --test tests/cluster/ || status=1
exit $status
