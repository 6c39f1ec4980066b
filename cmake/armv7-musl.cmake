# Cross toolchain for the router executable: 32-bit ARMv7-A hard-float (Thumb-2, VFPv3-D16,
# no NEON required), musl libc, everything linked statically. Used by scripts/router-build.sh,
# which prepares TARN_ROUTER_CACHE: the compiler wrappers in bin/, the static libraries in
# prefix/ and the private root qemu-root/ in which the emulator runs the unit tests.
#
#   cmake -S . -B build-router -DCMAKE_TOOLCHAIN_FILE=cmake/armv7-musl.cmake \
#         -DTARN_ROUTER_CACHE=/var/cache/tarn-ledger-router -DCMAKE_BUILD_TYPE=MinSizeRel

if(NOT TARN_ROUTER_CACHE)
  if(DEFINED ENV{TARN_ROUTER_CACHE})
    set(TARN_ROUTER_CACHE "$ENV{TARN_ROUTER_CACHE}")
  else()
    set(TARN_ROUTER_CACHE /var/cache/tarn-ledger-router)
  endif()
endif()
# try_compile projects read this file again: hand them the same cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_ROUTER_CACHE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)

# Wrappers around "zig cc" / "zig c++" with the target and CPU fixed (see router-build.sh).
set(CMAKE_C_COMPILER ${TARN_ROUTER_CACHE}/bin/arm-cc)
set(CMAKE_CXX_COMPILER ${TARN_ROUTER_CACHE}/bin/arm-c++)
set(CMAKE_AR ${TARN_ROUTER_CACHE}/bin/arm-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${TARN_ROUTER_CACHE}/bin/arm-ranlib CACHE FILEPATH "ranlib")

# Libraries, headers and CMake packages come from the static prefix only, never from the host.
set(CMAKE_FIND_ROOT_PATH ${TARN_ROUTER_CACHE}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config answers from the prefix, with the private dependencies a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} ${TARN_ROUTER_CACHE}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Small and fully static: every function and object in its own section, unused ones dropped.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

# Test executables run under user-mode emulation. The private root gives them their own
# etc/hosts and etc/resolv.conf (nameserver 127.0.0.1), so no name lookup leaves loopback.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${TARN_ROUTER_CACHE}/qemu-root)
