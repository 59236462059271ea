#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the relay with its defaults.
# Extra arguments go to the relay: tools/run.sh --log-level info
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF >/dev/null
cmake --build build --target quorvel -j"$(nproc)"
exec ./build/quorvel "$@"
