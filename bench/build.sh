#!/bin/sh
# Builds trvk, the example applications and the benchmark programs in
# $BUILD (default build-bench in the source tree), optimised as the product
# ships.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRVK_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${JOBS:-4}" --target trvk hello bench_pairs bench_floor_cgi bench_body_floor \
  bench_fcgi_app bench_body_app bench_registry_crowd bench_bridge bench_event_frame bench_kept_load bench_stream_app \
  trvkctl >/dev/null
echo "$BUILD"
