#!/bin/sh
# Builds trvk, the example applications and the benchmark programs in
# $BUILD (default /work/main/build-bench), optimised as the product ships.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
extra=""
if ! grep -q 'add_subdirectory(bench)' "$ROOT/CMakeLists.txt"; then
  extra="-DCMAKE_PROJECT_trvk_INCLUDE=$ROOT/bench/include_bench.cmake"
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo $extra >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target trvk hello bench_pairs bench_floor_cgi \
  bench_fcgi_app bench_body_app bench_registry_crowd >/dev/null
echo "$BUILD"
