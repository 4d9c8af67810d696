#!/usr/bin/env bash
# Starts Quillby: installs what is missing, configures and builds in build/, then runs it.
# QUILLBY_JOBS=N sets the compile jobs; otherwise they follow the cores and the free memory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/jobs.sh"
"$top/scripts/bootstrap.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBY_BUILD_APP=ON >/dev/null
jobs=$(quillby_jobs)
quillby_build scripts/run.sh cmake --build "$top/build" --target quillby -j "$jobs"
exec "$top/build/app/quillby" "$@"
