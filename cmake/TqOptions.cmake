# Compiler options shared by every target, and the helpers that define one
# library per subsystem and one test executable per test folder.

add_library(tq_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tq_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tq_warnings INTERFACE -Wshadow=local)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(tq_warnings INTERFACE -Wno-shadow-field-in-constructor -Wthread-safety)
  endif()
  if(TQ_WERROR)
    target_compile_options(tq_warnings INTERFACE -Werror)
  endif()
endif()

if(TQ_SANITIZE)
  string(REPLACE "," ";" _tq_sans "${TQ_SANITIZE}")
  foreach(_s IN LISTS _tq_sans)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# Optimised Linux builds are what the packages ship: the usual hardening of
# a Debian binary (fortified libc calls, stack protector, read-only
# relocations resolved at start-up). Sanitizer and fuzz builds bring their
# own instrumentation instead.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT TQ_SANITIZE AND NOT TQ_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_compile_options(-fstack-protector-strong)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  add_link_options(-static)
  # Without a futex, libstdc++ 12 builds std::binary_semaphore on an atomic
  # wait that can miss its wake-up, and std::stop_callback waits on one when
  # a stop request runs it on another thread: a cancelled task could then
  # never finish. POSIX semaphores (winpthreads) do not lose wake-ups. This
  # changes the semaphore's layout, so every C++ file of the build gets it.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()

# tq_library(<name> SOURCES ... [POSIX ...] [LINUX ...] [WINDOWS ...] [DEPS ...])
# Defines tq_<name> with alias tq::<name>; headers are included as
# "<name>/header.h" from src/.
function(tq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;LINUX;WINDOWS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(WIN32)
    list(APPEND srcs ${ARG_WINDOWS})
  else()
    list(APPEND srcs ${ARG_POSIX})
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(APPEND srcs ${ARG_LINUX})
    endif()
  endif()
  add_library(tq_${name} STATIC ${srcs})
  add_library(tq::${name} ALIAS tq_${name})
  target_include_directories(tq_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tq_${name} PUBLIC ${ARG_DEPS} PRIVATE tq_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# tq_header_library(<name> [DEPS ...])
# A header-only face of a subsystem, tq_<name> with alias tq::<name>: what
# other subsystems may see of it without linking its code.
function(tq_header_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(tq_${name} INTERFACE)
  add_library(tq::${name} ALIAS tq_${name})
  target_include_directories(tq_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tq_${name} INTERFACE ${ARG_DEPS})
endfunction()

# tq_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; natively CTest discovers its cases before running
# them, so no test binary runs at build time.
function(tq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tq_test_support GTest::gmock GTest::gtest_main tq_warnings)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  # Discovered tests take their properties as one flat list, which cannot
  # carry a list value: a second label would silently turn into a property
  # name. One label per test executable (unit, integration, root, ...).
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "tq_test(${name}): give one label, not '${labels}'")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each start of a test program under the emulator costs about a second,
    # so the whole executable is one CTest test there.
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${name} PROPERTIES
      LABELS "${labels}" ENVIRONMENT "TQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      PROPERTIES LABELS "${labels}" ENVIRONMENT "TQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
