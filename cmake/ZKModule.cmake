# zk_module(<name> [SHARED] [DEPS libs...] [TEST_DEPS libs...])
# Declares one module from the current folder: a library from src/, public headers
# from h/, and one GoogleTest program from test/ (when test/ holds sources).
function(zk_module name)
  cmake_parse_arguments(M "SHARED" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(M_SHARED)
    add_library(${name} SHARED ${_srcs})
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/h)
  target_link_libraries(${name} PUBLIC ${M_DEPS})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(_tests AND NOT CHIRPADOO_FUZZ)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ZK_ASSERT=continue")
  endif()
endfunction()
