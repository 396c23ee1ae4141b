#!/usr/bin/env bash
# Builds trvk. The demo site served by a web server comes with the deployment
# work; for now this builds the program and says where it is.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRVK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target trvk
echo "built: $(pwd)/build/driver/trvk"
echo "There is no demo site yet: trvk builds and runs as a CGI program (see README)."
