# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   talmyr_library(<name> [DEPS <targets>...])
#     Builds every .cpp in the calling folder into the static library talmyr_<name>,
#     with src/ as the include root (#include "core/json.h").
#
#   talmyr_test(<name> SOURCES <files>... [DEPS <targets>...] [LABEL <label>])
#     Builds a GoogleTest binary and registers its cases with CTest. A label is put on every
#     case (select them with `ctest -L <label>`) and the binary joins the build target
#     talmyr_tests_<label>. Label `concurrency` marks the binaries whose tests start threads
#     or processes: the ThreadSanitizer run of scripts/test.sh builds and runs only those.

function(talmyr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(talmyr_${name} STATIC ${sources})
  target_include_directories(talmyr_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(talmyr_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TALMYR_PACKAGES talmyr_${name})
endfunction()

# The memory-check build links the test harness (test objects and test support) that the
# Release build already compiled, around its own instrumented libraries: set
# TALMYR_TEST_OBJECTS_FROM to that built tree of the same sources. The harness is the same
# code either way; only the node's code needs the instrumentation, and compiling the harness
# a second time would double the run's build time. (Thread checks cannot share it: they need
# every access and every atomic instrumented.)
function(talmyr_harness_objects out target)
  file(RELATIVE_PATH bindir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set(objs)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    list(APPEND objs ${TALMYR_TEST_OBJECTS_FROM}/${bindir}/CMakeFiles/${target}.dir/${rel}.o)
  endforeach()
  set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# The test harness (test binaries, their precompiled header, test support) is built at -O1 in
# Release builds: the node's own code keeps -O3, the harness only drives it, and -O1 compiles
# it about a third faster.
function(talmyr_harness_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# One precompiled header for every test binary: GoogleTest, the HTTP server and JSON library
# of the test support, and the standard library. Made once (tests/support), reused by each
# test target.
function(talmyr_test_pch)
  if(TALMYR_TEST_OBJECTS_FROM)
    add_library(talmyr_test_pch INTERFACE)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/talmyr_test_pch.cpp "")
  add_library(talmyr_test_pch STATIC ${CMAKE_BINARY_DIR}/talmyr_test_pch.cpp)
  target_link_libraries(talmyr_test_pch PUBLIC GTest::gtest GTest::gmock PkgConfig::CPPHTTPLIB
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(talmyr_test_pch PUBLIC
    <gtest/gtest.h> <gmock/gmock.h> <httplib.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <vector>)
  talmyr_harness_options(talmyr_test_pch)
endfunction()

function(talmyr_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(TALMYR_TEST_OBJECTS_FROM)
    talmyr_harness_objects(objs test_${name} ${ARG_SOURCES})
    add_executable(test_${name} ${objs})
  else()
    add_executable(test_${name} ${ARG_SOURCES})
    target_precompile_headers(test_${name} REUSE_FROM talmyr_test_pch)
    talmyr_harness_options(test_${name})
  endif()
  target_link_libraries(test_${name} PRIVATE PkgConfig::CPPHTTPLIB)
  # GCC 12 at -O3 reports bounds it cannot prove inside inlined std::string code of test
  # bodies (false positives); the node's own code keeps those warnings.
  target_compile_options(test_${name} PRIVATE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the source and build trees through these (fixtures, the built program).
  target_compile_definitions(test_${name} PRIVATE TALMYR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                  TALMYR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props)
  if(ARG_LABEL)
    set(props PROPERTIES LABELS ${ARG_LABEL})
    if(NOT TARGET talmyr_tests_${ARG_LABEL})
      add_custom_target(talmyr_tests_${ARG_LABEL})
    endif()
    add_dependencies(talmyr_tests_${ARG_LABEL} test_${name})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
endfunction()
