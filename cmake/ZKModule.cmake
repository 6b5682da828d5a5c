# zk_module(<name> [SHARED] [DEPS libs...] [TEST_DEPS libs...] [NO_UNITY] [NO_TEST_UNITY])
# Declares one module from the current folder: a library from src/, public headers
# from h/, and one GoogleTest program from test/ (when test/ holds sources and the tests
# are built). The sources are compiled in unity batches (CHIRPADOO_UNITY_BATCH files each);
# NO_UNITY keeps the library's files apart, NO_TEST_UNITY the test program's (say why beside it).
# Test programs are compiled without optimisation: they are built far more often than run long.
function(zk_module name)
  cmake_parse_arguments(M "SHARED;NO_UNITY;NO_TEST_UNITY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT M_NO_UNITY)
    zk_unity_sources(_srcs ${name} ${_srcs})
  endif()
  if(M_SHARED)
    add_library(${name} SHARED ${_srcs})
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
  if(NOT M_NO_UNITY)
    zk_unity_options(${name})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/h)
  target_link_libraries(${name} PUBLIC ${M_DEPS})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(_tests AND CHIRPADOO_TESTS)
    if(NOT M_NO_TEST_UNITY)
      zk_unity_sources(_tests ${name}_test ${_tests})
    endif()
    add_executable(${name}_test ${_tests})
    if(NOT M_NO_TEST_UNITY)
      zk_unity_options(${name}_test)
    endif()
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock Threads::Threads)
    zk_test_compile_options(${name}_test)
    zk_test_pch(${name}_test)
    zk_add_gtest(${name}_test PROPERTIES ENVIRONMENT "ZK_ASSERT=continue")
  endif()
endfunction()

# zk_test_compile_options(<target>): what every test program and benchmark built with the tests
# is compiled with: no optimisation and line tables only for the debugger (unless
# CHIRPADOO_OPTIMIZE_TESTS, as scripts/bench.sh sets). Their own code is most of the build.
function(zk_test_compile_options target)
  if(NOT CHIRPADOO_OPTIMIZE_TESTS)
    target_compile_options(${target} PRIVATE -O0 $<$<NOT:$<CONFIG:Debug>>:-g1>)
  endif()
  if(CHIRPADOO_TEST_SLOWDOWN)
    target_compile_definitions(${target} PRIVATE CHIRPADOO_TEST_SLOWDOWN=${CHIRPADOO_TEST_SLOWDOWN})
  endif()
endfunction()

# zk_pch_owner(<name> <headers...>): a target that only compiles the precompiled header <headers>
# for the test programs and benchmarks that name it in zk_test_pch. The compiler uses a
# precompiled header only where the flags it was made with agree: the owner is compiled like
# them (zk_test_compile_options, position-independent executable code). Only system headers go
# in: a unit never sees one of this project's declarations or macros before it includes them.
function(zk_pch_owner name)
  if(NOT CHIRPADOO_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/zk_pch_owner.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE ${ZK_PCH_OPTIONS})
  zk_test_compile_options(${name})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# zk_test_pch(<target> [<owner>]): the target's units start from the owner's precompiled header
# (zktest_pch of tests/support when none is named: the standard library, GoogleTest and JsonCpp,
# most of each test unit's parse).
function(zk_test_pch target)
  set(_owner zktest_pch)
  if(ARGC GREATER 1)
    set(_owner ${ARGV1})
  endif()
  if(TARGET ${_owner})
    target_precompile_headers(${target} REUSE_FROM ${_owner})
    target_compile_options(${target} PRIVATE ${ZK_PCH_OPTIONS})
  endif()
endfunction()

# zk_test_directory(<folder>): zk_test_compile_options for every target the folder declared
# (the end-to-end tests, the benchmarks), including those added to it later.
function(zk_test_directory folder)
  get_property(_targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type MATCHES "EXECUTABLE|LIBRARY")
      zk_test_compile_options(${_t})
    endif()
  endforeach()
endfunction()

# Files that are included by a unity file count as included for the compiler's warnings: their
# anonymous-namespace test fixtures would be reported as if they sat in a header.
function(zk_unity_options target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# zk_unity_sources(<out-var> <target> <sources...>)
# Groups the sources into files of CHIRPADOO_UNITY_BATCH includes each. The includes are relative
# to the generated file, so the compiler cache finds them again from a clone in another folder.
# A file is rewritten only when its list changes.
function(zk_unity_sources out target)
  set(_files ${ARGN})
  list(LENGTH _files _count)
  if(CHIRPADOO_UNITY_BATCH LESS 2 OR _count LESS 2)
    set(${out} ${_files} PARENT_SCOPE)
    return()
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(_result "")
  set(_content "")
  set(_in_batch 0)
  set(_batch 0)
  foreach(_src IN LISTS _files)
    file(RELATIVE_PATH _rel ${_dir} ${_src})
    string(APPEND _content "#include \"${_rel}\"\n")
    math(EXPR _in_batch "${_in_batch} + 1")
    if(_in_batch EQUAL CHIRPADOO_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${_dir}/unity_${_batch}.cpp CONTENT "${_content}" @ONLY)
      list(APPEND _result ${_dir}/unity_${_batch}.cpp)
      set(_content "")
      set(_in_batch 0)
      math(EXPR _batch "${_batch} + 1")
    endif()
  endforeach()
  if(_in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${_dir}/unity_${_batch}.cpp CONTENT "${_content}" @ONLY)
    list(APPEND _result ${_dir}/unity_${_batch}.cpp)
  endif()
  # The sources stay in the target's list for IDEs, not compiled on their own.
  set_source_files_properties(${_files} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${_result} ${_files} PARENT_SCOPE)
endfunction()
