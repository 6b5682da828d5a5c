# Run by CTest as it starts (see ZKTestSuites.cmake): lists the suites of ZK_TEST_PROGRAM into
# ZK_TEST_LIST when the program is newer than the list, then declares them. Inputs: ZK_TEST_PROGRAM,
# ZK_TEST_NAME, ZK_TEST_LIST, ZK_TEST_WORKDIR, ZK_TEST_PROPERTIES.
if(NOT EXISTS "${ZK_TEST_PROGRAM}")
  add_test("${ZK_TEST_NAME}_NOT_BUILT" "${ZK_TEST_NAME}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${ZK_TEST_LIST}" OR NOT "${ZK_TEST_LIST}" IS_NEWER_THAN "${ZK_TEST_PROGRAM}")
  execute_process(COMMAND "${ZK_TEST_PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${ZK_TEST_WORKDIR}"
                  TIMEOUT 60 RESULT_VARIABLE _zk_rc OUTPUT_VARIABLE _zk_out ERROR_VARIABLE _zk_err)
  if(NOT _zk_rc EQUAL 0)
    # A program that cannot list its cases is one failing test that says why.
    file(WRITE "${ZK_TEST_LIST}" "add_test([==[${ZK_TEST_NAME}_LIST_FAILED]==] sh -c [==[echo '${ZK_TEST_PROGRAM} --gtest_list_tests failed'; exit 1]==])\nset(_zk_suites)\n")
  else()
    set(_zk_content "set(_zk_suites)\n")
    string(REPLACE ";" "\\;" _zk_out "${_zk_out}")
    string(REPLACE "\n" ";" _zk_lines "${_zk_out}")
    foreach(_zk_line IN LISTS _zk_lines)
      # A suite line is "Suite." or "Prefix/Suite.  # TypeParam = ..."; case lines are indented.
      # A disabled suite is left out, as GoogleTest leaves it out of a run.
      if(_zk_line MATCHES "^([^/ ]*/)?DISABLED_")
        continue()
      endif()
      if(_zk_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
        set(_zk_suite "${CMAKE_MATCH_1}")
        string(APPEND _zk_content
          "add_test([==[${_zk_suite}]==] [==[${ZK_TEST_PROGRAM}]==] [==[--gtest_filter=${_zk_suite}.*]==])\n"
          "list(APPEND _zk_suites [==[${_zk_suite}]==])\n")
      endif()
    endforeach()
    file(WRITE "${ZK_TEST_LIST}" "${_zk_content}")
  endif()
endif()
include("${ZK_TEST_LIST}")
if(_zk_suites)
  set_tests_properties(${_zk_suites} PROPERTIES WORKING_DIRECTORY "${ZK_TEST_WORKDIR}" ${ZK_TEST_PROPERTIES})
endif()
