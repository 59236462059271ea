#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test. The output ends with
# the test runners' own summaries.
set -uo pipefail
cd "$(dirname "$0")/.."
set -e
bash tools/setup.sh --test
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
set +e

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
if compgen -G "tests/node/*.test.mjs" >/dev/null; then
  node --test tests/node/ || status=1
fi
exit $status
