#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   fuzz/run.sh [seconds per target, default 30] [target ...]
#
# Targets are the names of fuzz/<name>_fuzz.cpp; all of them by default. The
# committed seeds in fuzz/corpus/<name>/ are read, never written: what a run
# adds goes to <build>/corpus/<name>/. A crash, leak, time-out or broken
# invariant leaves its input in <build>/findings/<name>/ and makes the script
# fail; replay one with <build>/fuzz/<name>_fuzz <file>. The build folder is
# $TRVK_FUZZ_BUILD, else build-fuzz in the source tree.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TRVK_FUZZ_BUILD:-$top/build-fuzz}
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=${*:-wire_format reply_relay arg_lookup config_file cgi_intake sdk_request fastcgi_params_budget frame_files fastcgi_records reply_stream}

cmake -S "$top" -B "$build" \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRVK_FUZZ=ON >/dev/null
if ! grep -q '^TRVK_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "run.sh: the build does not take TRVK_FUZZ (is cmake/sanitize.cmake included?)" >&2
  exit 2
fi
build_targets=""
for name in $targets; do build_targets="$build_targets ${name}_fuzz"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $build_targets

failed=""
for name in $targets; do
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  echo "== $name: $seconds s"
  if ! "$build/fuzz/${name}_fuzz" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name/" \
      "$build/corpus/$name" "$top/fuzz/corpus/$name"; then
    failed="$failed $name"
  fi
done

if [ -n "$failed" ]; then
  echo "findings in:$failed (see $build/findings/)" >&2
  exit 1
fi
echo "no findings"
