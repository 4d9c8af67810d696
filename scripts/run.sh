#!/usr/bin/env bash
# Starts Quillby: installs what is missing, configures and builds in build/, then runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBY_BUILD_APP=ON >/dev/null
cmake --build "$top/build" --target quillby
exec "$top/build/app/quillby" "$@"
