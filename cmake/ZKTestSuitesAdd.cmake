# Run by CTest as it starts (see ZKTestSuites.cmake): lists the cases of ZK_TEST_PROGRAM into
# ZK_TEST_LIST when the program is newer than the list, then declares its tests: one per suite, or
# with ZK_TEST_EACH_CASE one per case ("Suite.Case"). Inputs: ZK_TEST_PROGRAM, ZK_TEST_NAME,
# ZK_TEST_LIST, ZK_TEST_WORKDIR, ZK_TEST_PROPERTIES, ZK_TEST_EACH_CASE.
# A command in the environment variable CHIRPADOO_TEST_LAUNCHER (read when CTest starts) runs every
# test program, the program and its arguments after it: scripts/ci_measure.sh times each test so.
if(NOT EXISTS "${ZK_TEST_PROGRAM}")
  add_test("${ZK_TEST_NAME}_NOT_BUILT" "${ZK_TEST_NAME}_NOT_BUILT")
  return()
endif()
set(ZK_TEST_LAUNCHER "$ENV{CHIRPADOO_TEST_LAUNCHER}")
separate_arguments(ZK_TEST_LAUNCHER UNIX_COMMAND "${ZK_TEST_LAUNCHER}")
if(NOT EXISTS "${ZK_TEST_LIST}" OR NOT "${ZK_TEST_LIST}" IS_NEWER_THAN "${ZK_TEST_PROGRAM}")
  execute_process(COMMAND "${ZK_TEST_PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${ZK_TEST_WORKDIR}"
                  TIMEOUT 60 RESULT_VARIABLE _zk_rc OUTPUT_VARIABLE _zk_out ERROR_VARIABLE _zk_err)
  if(NOT _zk_rc EQUAL 0)
    # A program that cannot list its cases is one failing test that says why.
    file(WRITE "${ZK_TEST_LIST}" "add_test([==[${ZK_TEST_NAME}_LIST_FAILED]==] sh -c [==[echo '${ZK_TEST_PROGRAM} --gtest_list_tests failed'; exit 1]==])\nset(_zk_tests)\n")
  else()
    # The list names each test and its filter; the launcher is put in front when it is read.
    set(_zk_content "set(_zk_tests)\n")
    string(REPLACE ";" "\\;" _zk_out "${_zk_out}")
    string(REPLACE "\n" ";" _zk_lines "${_zk_out}")
    set(_zk_suite "")
    foreach(_zk_line IN LISTS _zk_lines)
      # A suite line is "Suite." or "Prefix/Suite.  # TypeParam = ..."; case lines are indented
      # ("  Case" or "  Case/0  # GetParam() = ..."). A disabled suite or case is left out, as
      # GoogleTest leaves it out of a run.
      if(_zk_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
        set(_zk_suite "${CMAKE_MATCH_1}")
        if(_zk_suite MATCHES "^([^/]*/)?DISABLED_")
          set(_zk_suite "")
        elseif(NOT ZK_TEST_EACH_CASE)
          string(APPEND _zk_content "zk_test([==[${_zk_suite}]==] [==[${_zk_suite}.*]==])\n")
        endif()
      elseif(ZK_TEST_EACH_CASE AND _zk_suite AND _zk_line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)( |$)")
        set(_zk_case "${_zk_suite}.${CMAKE_MATCH_1}")
        if(NOT _zk_case MATCHES "\\.DISABLED_")
          string(APPEND _zk_content "zk_test([==[${_zk_case}]==] [==[${_zk_case}]==])\n")
        endif()
      endif()
    endforeach()
    file(WRITE "${ZK_TEST_LIST}" "${_zk_content}")
  endif()
endif()
# Suites that open and close thousands of loopback connections run alone: meanwhile their
# ephemeral ports would take a port another test's stand-in binds again.
set(_zk_serial)
macro(zk_test name filter)
  add_test("${name}" ${ZK_TEST_LAUNCHER} "${ZK_TEST_PROGRAM}" "--gtest_filter=${filter}")
  list(APPEND _zk_tests "${name}")
  if("${name}" STREQUAL "ChirpadooStrangerE2E")
    list(APPEND _zk_serial "${name}")
  endif()
endmacro()
include("${ZK_TEST_LIST}")
if(_zk_tests)
  set_tests_properties(${_zk_tests} PROPERTIES WORKING_DIRECTORY "${ZK_TEST_WORKDIR}" ${ZK_TEST_PROPERTIES})
endif()
if(_zk_serial)
  set_tests_properties(${_zk_serial} PROPERTIES RUN_SERIAL TRUE)
endif()
