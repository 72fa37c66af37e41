# Cross build for Windows x86-64 with Debian's mingw-w64 (GCC, posix thread
# model, so std::thread and std::mutex exist), tests run under Wine.
# OpenSSL comes from scripts/build-openssl-mingw.sh, which caches it outside
# the work tree; set OPENSSL_ROOT_DIR (cache or environment) to use another.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TQ_MINGW_TRIPLE x86_64-w64-mingw32)
# The plain compiler names select the win32 thread model.
set(CMAKE_C_COMPILER ${TQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TQ_MINGW_TRIPLE}-windres)
# Line tables only: full debug info makes this build about 60% slower on two
# cores and its tree 2.5 times larger, and file:line is what a backtrace
# under Wine needs.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags of the RelWithDebInfo build")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "Flags of the RelWithDebInfo build")

if(NOT OPENSSL_ROOT_DIR)
  if(DEFINED ENV{OPENSSL_ROOT_DIR})
    set(_tq_openssl "$ENV{OPENSSL_ROOT_DIR}")
  elseif(DEFINED ENV{TQ_CACHE_DIR})
    set(_tq_openssl "$ENV{TQ_CACHE_DIR}/openssl-mingw64")
  else()
    set(_tq_openssl "/var/cache/tq-tunnel/openssl-mingw64")
  endif()
  # Pin the versioned directory behind the link, so that a newer cached build
  # only reaches this tree when it is configured anew.
  if(EXISTS "${_tq_openssl}")
    file(REAL_PATH "${_tq_openssl}" _tq_openssl)
  endif()
  set(OPENSSL_ROOT_DIR "${_tq_openssl}" CACHE PATH "OpenSSL built for mingw-w64 (include/, lib/libcrypto.a)")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# FindOpenSSL keeps what it found in the cache: forget that when the root moves.
if(DEFINED CACHE{_TQ_OPENSSL_ROOT_USED} AND NOT _TQ_OPENSSL_ROOT_USED STREQUAL OPENSSL_ROOT_DIR)
  unset(LIB_EAY CACHE)
  unset(SSL_EAY CACHE)
  unset(OPENSSL_INCLUDE_DIR CACHE)
endif()
set(_TQ_OPENSSL_ROOT_USED "${OPENSSL_ROOT_DIR}" CACHE INTERNAL "OpenSSL root of the last configure")
if(NOT EXISTS "${OPENSSL_ROOT_DIR}/lib/libcrypto.a")
  message(STATUS "No libcrypto for mingw in ${OPENSSL_ROOT_DIR}: run scripts/build-openssl-mingw.sh")
endif()

# Only the mingw sysroot and the cross-built OpenSSL hold target files; the
# build machine's /usr/include and /usr/lib are for Linux.
set(CMAKE_FIND_ROOT_PATH /usr/${TQ_MINGW_TRIPLE} "${OPENSSL_ROOT_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TQ_WINE NAMES wine wine64 wine-stable)
if(TQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TQ_WINE}")
endif()
