#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing (test packages included), checks the formatting,
# builds in build/ with warnings as errors, then CTest. Tests start their own Dovecot, D-Bus session
# and keyring on loopback. QUILLBY_JOBS=N sets the compile jobs; otherwise they follow the cores and
# the free memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/jobs.sh"
"$top/scripts/bootstrap.sh" --test
"$top/scripts/check-format.sh"
cd "$top"
# The dev preset: build/, the app and the tests, warnings as errors.
cmake --preset dev >/dev/null
jobs=$(quillby_jobs)
quillby_build scripts/test.sh cmake --build --preset dev -j "$jobs"
exec ctest --preset dev -j "$(nproc)" "$@"
