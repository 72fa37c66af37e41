# What the Windows cross build needs beyond the toolchain file: the build
# machine's header-only libraries without the rest of its /usr/include,
# OpenSSL's Windows link dependencies, and GoogleTest built from source.
# Included by the top-level CMakeLists.txt after find_package(OpenSSL).

# Benchmarks and fuzzing run on Linux only.
set(TQ_BENCH OFF)
set(TQ_FUZZ OFF)

# The header-only libraries are Debian packages under /usr/include, next to
# glibc's headers, which must stay invisible to the mingw compiler: expose
# only their folders, through a directory of links in the build tree.
set(TQ_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the build machine's header-only libraries live")
set(_tq_cross_include "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${_tq_cross_include}")
foreach(dir tl toml++ nlohmann)
  if(EXISTS "${TQ_HOST_INCLUDE_DIR}/${dir}")
    file(CREATE_LINK "${TQ_HOST_INCLUDE_DIR}/${dir}" "${_tq_cross_include}/${dir}" SYMBOLIC)
  else()
    message(WARNING "${TQ_HOST_INCLUDE_DIR}/${dir} is missing; run scripts/setup.sh --windows")
  endif()
endforeach()
include_directories(SYSTEM "${_tq_cross_include}")

# FindOpenSSL adds ws2_32 and crypt32 for a static libcrypto; its random
# source and registry lookups also need advapi32, its console code user32.
if(TARGET OpenSSL::Crypto)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES user32 advapi32)
endif()

# No GoogleTest for the target is installed; Debian ships its source, built
# here static with the same flags as the project, giving the same GTest::
# targets as find_package(GTest) on Linux.
if(TQ_TESTS)
  set(TQ_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree (package googletest)")
  if(NOT EXISTS "${TQ_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest source not found in ${TQ_GTEST_SOURCE_DIR}; run scripts/setup.sh --windows")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory("${TQ_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
