# zk_add_gtest(<target> [EACH_CASE] [PROPERTIES <name> <value>...])
# Registers a GoogleTest program with CTest: one test per suite (test name = the suite's name),
# whose cases run one after another in one process; with EACH_CASE one test per case
# ("Suite.Case"), for programs whose cases are long (a suite of them would hold one CPU long after
# the others are done on a machine with many). Starting a test process costs more than most
# cases (loading the program and its libraries): one per suite instead of one per case took the
# test step's CPU time down by much on two cores. The suites are found when CTest starts (the
# program lists its cases), so a case added needs no reconfigure.
# With -DCHIRPADOO_TEST_EACH_CASE=ON every case is a test of its own again (GoogleTest's
# discovery), for finding a case that leaves something behind for the next one.
# Every test: SKIP_RETURN_CODE ZK_TEST_SKIP_CODE (all selected cases skipped, see tests/support).
# Every test also finds python3 (its stand-ins and peers) in test-bin/ of the build folder first, a
# link to the system's interpreter: a version manager's python3 on PATH (a shell script that starts
# several programs for every start of python) cost more CPU time than the tests themselves.
option(CHIRPADOO_TEST_EACH_CASE "One CTest test per GoogleTest case instead of one per suite" OFF)
set(ZK_TEST_SKIP_CODE 77)
find_program(ZK_TEST_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZK_TEST_PYTHON3)
  find_program(ZK_TEST_PYTHON3 python3)
endif()
set(ZK_TEST_BIN ${PROJECT_BINARY_DIR}/test-bin)
if(ZK_TEST_PYTHON3)
  file(MAKE_DIRECTORY ${ZK_TEST_BIN})
  file(CREATE_LINK ${ZK_TEST_PYTHON3} ${ZK_TEST_BIN}/python3 SYMBOLIC)
endif()

function(zk_add_gtest target)
  cmake_parse_arguments(T "EACH_CASE" "" "PROPERTIES" ${ARGN})
  target_link_libraries(${target} PRIVATE zktest_main)
  # A sanitizer build runs CHIRPADOO_TEST_SLOWDOWN times slower: each test's time limit (its own or
  # the ten minutes scripts/test.sh gives) grows by as much; a limit set here wins over ctest --timeout.
  if(CHIRPADOO_TEST_SLOWDOWN)
    set(_timeout 600)
    list(FIND T_PROPERTIES TIMEOUT _at)
    if(_at GREATER_EQUAL 0)
      math(EXPR _value_at "${_at} + 1")
      list(GET T_PROPERTIES ${_value_at} _timeout)
      list(REMOVE_AT T_PROPERTIES ${_at} ${_value_at})
    endif()
    math(EXPR _timeout "${_timeout} * ${CHIRPADOO_TEST_SLOWDOWN}")
    list(APPEND T_PROPERTIES TIMEOUT ${_timeout})
  endif()
  if(CHIRPADOO_TEST_EACH_CASE)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES SKIP_RETURN_CODE ${ZK_TEST_SKIP_CODE}
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${ZK_TEST_BIN}" ${T_PROPERTIES})
    return()
  endif()
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_kind suite_tests)
  if(T_EACH_CASE)
    set(_kind case_tests)
  endif()
  # Values are written in bracket arguments: the environment's "=" and ";" pass unchanged.
  set(_props "")
  foreach(_p IN LISTS T_PROPERTIES)
    string(APPEND _props " [==[${_p}]==]")
  endforeach()
  file(GENERATE OUTPUT ${_base}_suites_include.cmake CONTENT
"set(ZK_TEST_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(ZK_TEST_NAME [==[${target}]==])
set(ZK_TEST_LIST [==[${_base}_${_kind}.cmake]==])
set(ZK_TEST_EACH_CASE ${T_EACH_CASE})
set(ZK_TEST_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ZK_TEST_PROPERTIES SKIP_RETURN_CODE ${ZK_TEST_SKIP_CODE} ENVIRONMENT_MODIFICATION [==[PATH=path_list_prepend:${ZK_TEST_BIN}]==]${_props})
include([==[${PROJECT_SOURCE_DIR}/cmake/ZKTestSuitesAdd.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_suites_include.cmake)
endfunction()

# zk_test_built_file(<test-target> <macro> <built-target>)
# The test program finds <built-target>'s file (a program or plugin library it starts or loads) as
# zktest::BuildPath(<macro>) and is built after it. The macro holds the path relative to the build
# folder: an absolute path in a compile definition differs in every clone and would make the whole
# program miss the compiler cache. Files of the checkout need no macro: zktest::SourcePath().
function(zk_test_built_file test macro built)
  target_compile_definitions(${test} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${built}>,${PROJECT_BINARY_DIR}>")
  add_dependencies(${test} ${built})
endfunction()
