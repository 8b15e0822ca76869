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
#
# Compile time. With TALMYR_UNITY (on by default) every target is a unity build: its files are
# compiled a few at a time as one translation unit (CMAKE_UNITY_BUILD_BATCH_SIZE in
# CMakeLists.txt), so the headers and templates they share are parsed once per batch instead of
# once per file; on two cores this takes about half the compile time. The files of a batch share
# one scope: two files of a target may not both define the same name at namespace scope (also
# inside an unnamed namespace), and a file's using-directives reach the files after it. Give such
# helpers names of their own. A file that cannot share one (e.g. it must see a macro undefined)
# is kept apart with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# A precompiled header does not pay here: with one, a test file compiled slower than without.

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
# every access and every atomic instrumented.) Each harness target of the Release tree lists
# its objects in <tree>/harness-objects/<target>.txt.
function(talmyr_harness_objects out target)
  set(list ${TALMYR_TEST_OBJECTS_FROM}/harness-objects/${target}.txt)
  if(NOT EXISTS ${list})
    message(FATAL_ERROR "${list} is missing: configure the tree TALMYR_TEST_OBJECTS_FROM names first")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} objs REGEX "\\.o$")
  set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# A harness target compiled here (test binaries, test support): -O1 in Release builds (the node's
# own code keeps -O3; the harness only drives it, and -O1 compiles it about a third faster), and
# the list of its objects for a memory-check build.
function(talmyr_harness_target target)
  talmyr_harness_options(${target})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/harness-objects/${target}.txt
       CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
endfunction()

function(talmyr_harness_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

function(talmyr_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(TALMYR_TEST_OBJECTS_FROM)
    talmyr_harness_objects(objs test_${name})
    add_executable(test_${name} ${objs})
  else()
    add_executable(test_${name} ${ARG_SOURCES})
    talmyr_harness_target(test_${name})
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
