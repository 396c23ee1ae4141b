#!/usr/bin/env bash
# Builds the Debian package dist/trvk_<version>_<arch>.deb with CPack's DEB
# generator: a Release build of its own in build-package/ (BUILD_DIR moves
# it), installed under /usr, without the tests, with Debian's build flags
# (dpkg-buildflags: -O2 and the hardening options, no -g since the package
# is stripped). HACKING.md says how to check the package;
# tests/installed/run.sh installs and tests it.
set -euo pipefail
cd "$(dirname "$0")"

for tool in cmake g++ make dpkg-buildflags dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing" >&2; exit 1; }
done

export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

build=${BUILD_DIR:-build-package}
# CMAKE_CXX_FLAGS_RELEASE keeps NDEBUG and leaves the optimisation level to
# Debian's flags.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DTRVK_BUILD_TESTS=OFF -DTRVK_STATIC=ON \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"${JOBS:-4}"
rm -f dist/trvk_*.deb dist/trvk-dev_*.deb dist/python3-trvk_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls dist/trvk_*.deb dist/trvk-dev_*.deb dist/python3-trvk_*.deb
