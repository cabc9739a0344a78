# Shared compile settings and helpers for the project's targets.

add_library(veltrik_options INTERFACE)
target_compile_options(veltrik_options INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(veltrik_options INTERFACE ${PROJECT_SOURCE_DIR})

if(VELTRIK_SANITIZE STREQUAL "address")
  target_compile_options(veltrik_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(veltrik_options INTERFACE -fsanitize=address,undefined)
elseif(VELTRIK_SANITIZE STREQUAL "thread")
  # Boost.Asio uses atomic_thread_fence, which GCC warns about under TSan.
  target_compile_options(veltrik_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(veltrik_options INTERFACE -fsanitize=thread)
elseif(NOT VELTRIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTRIK_SANITIZE must be empty, address or thread")
endif()

# veltrik_library(<target> SOURCES ... [DEPS ...])
# A static library of one area; sources are relative to the calling folder.
function(veltrik_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC veltrik_options ${ARG_DEPS})
endfunction()

# veltrik_tests(<target> SOURCES ... [DEPS ...] [TIMEOUT s] [LABELS ...] [SERIAL])
# One gtest binary per area; each test case becomes one ctest test.
function(veltrik_tests target)
  if(NOT VELTRIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Every test binary carries the leak checker's list of system-library caches, whether or not
  # its folder names the file.
  if(VELTRIK_SANITIZE STREQUAL "address" AND NOT ARG_SOURCES MATCHES "(^|;|/)LeakSuppressions\\.cpp(;|$)")
    list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/helper/server/tests/LeakSuppressions.cpp)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE veltrik_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    # Discovery flattens property values, so a list would lose all but its first element:
    # each variable goes through its own single-valued property.
    ENVIRONMENT "VELTRIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "VELTRIK_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()
