#!/usr/bin/env bash
# Builds the Debian package: installs what is missing (the packaging tools included), configures a release
# build in build-deb/ for /usr with Debian's compiler and hardening flags and without the build-tree
# fallbacks, builds it, writes build-deb/quillby_<version>_<arch>.deb with CPack, and fails when lintian
# finds an error in it.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh" --package
out="$top/build-deb"

cd "$top"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$top" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLBY_BUILD_APP=ON -DQUILLBY_BUILD_TESTS=OFF -DQUILLBY_BUILD_TREE_LOOKUP=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$out"
rm -f "$out"/quillby_*.deb
(cd "$out" && cpack -G DEB)

deb=$(ls "$out"/quillby_*.deb)
echo "package: $deb"
lintian --fail-on error "$deb"
