#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the relay with its defaults.
# Extra arguments go to the relay: tools/run.sh --log-level info
# The console's operators are read from ./operators (unless
# QUORVEL_OPERATORS_FILE names another file); in another terminal,
#   build/quorvel-operator --file operators NAME
# adds one; the running relay reads the file again when it changes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF >/dev/null
cmake --build build --target quorvel quorvel-operator -j"$(nproc)"
export QUORVEL_OPERATORS_FILE=${QUORVEL_OPERATORS_FILE-$PWD/operators}
exec ./build/quorvel "$@"
