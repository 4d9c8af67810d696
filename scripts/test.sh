#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing (test packages included), checks the formatting,
# builds in build/ with warnings as errors, then CTest. Tests start their own Dovecot, D-Bus session
# and keyring on loopback.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh" --test
"$top/scripts/check-format.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLBY_BUILD_APP=ON -DQUILLBY_BUILD_TESTS=ON -DQUILLBY_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$top/build"
jobs=$(nproc)
cd "$top/build"
exec ctest --output-on-failure -j "$jobs" "$@"
