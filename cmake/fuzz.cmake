# Initial cache for the fuzz build (fuzz/run.sh, `make fuzz`): the same tree configured with
# clang 16 and libc++ 16 into build-fuzz/, every module instrumented for libFuzzer and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets in fuzz/ instead of the tests.
#
#   cmake -S . -B build-fuzz -C cmake/fuzz.cmake
#
# libc++ because the code needs std::expected: clang 16 does not offer it with GCC 12's
# libstdc++, and libc++ 16 has it. Every library the modules link besides the C++ one is a C
# library (OpenSSL, libsecp256k1, libcurl, libmicrohttpd), so nothing else needs rebuilding.

set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")

set(tarn_sanitize "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link")
set(CMAKE_C_FLAGS "${tarn_sanitize} -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-stdlib=libc++ ${tarn_sanitize} -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-stdlib=libc++ -fsanitize=address,undefined" CACHE STRING "")
unset(tarn_sanitize)

set(TARN_BUILD_TESTS OFF CACHE BOOL "")
set(TARN_BUILD_TOOLS OFF CACHE BOOL "")
set(TARN_BUILD_FUZZ ON CACHE BOOL "")
