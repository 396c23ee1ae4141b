# The sanitizer and fuzzing builds.
#
# TRVK_SANITIZE builds every program and test with AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report. TRVK_FUZZ (clang
# only) builds the same way with libFuzzer's coverage on top, and builds the
# fuzz targets in fuzz/. The sanitizer runtimes are shared libraries, so both
# link dynamically whatever TRVK_STATIC says.
option(TRVK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TRVK_FUZZ "Build the libFuzzer targets in fuzz/ (clang), with the sanitizers" OFF)

if(TRVK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TRVK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

if(TRVK_SANITIZE OR TRVK_FUZZ)
  if(TRVK_STATIC)
    message(STATUS "Sanitizer build: trvk and the applications are linked dynamically")
  endif()
  # A normal variable: it shadows the cache entry for this configuration only.
  set(TRVK_STATIC OFF)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  if(TRVK_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
