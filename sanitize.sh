#!/bin/sh
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (every report fatal) in a build folder of its own, and runs the whole test
# suite there.
#
#   ./sanitize.sh [ctest arguments, e.g. -R e2e]
#
# The compiler is $CXX, else clang++ when installed, else g++. The build
# folder is $TRVK_SANITIZE_BUILD, else build-sanitize in the source tree.
# Programs are linked dynamically: the sanitizer runtimes are shared
# libraries. Applications that trvk launches get a clean environment, so they
# run with the runtimes' default options; their reports land in their logs in
# the test's runtime folder, and the test that launched them fails.
set -eu

top=$(cd "$(dirname "$0")" && pwd)
build=${TRVK_SANITIZE_BUILD:-$top/build-sanitize}
cxx=${CXX:-$(command -v clang++ || command -v g++)}

cmake -S "$top" -B "$build" \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRVK_SANITIZE=ON -DTRVK_STATIC=OFF >/dev/null
# A tree whose CMakeLists.txt does not include cmake/sanitize.cmake would build
# without the sanitizers and pass for a sanitized run.
if ! grep -q '^TRVK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "sanitize.sh: the build does not take TRVK_SANITIZE (is cmake/sanitize.cmake included?)" >&2
  exit 2
fi
cmake --build "$build" -j "$(nproc)"

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export ASAN_OPTIONS UBSAN_OPTIONS
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
