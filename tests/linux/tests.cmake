# Tests of the Linux data-protection layer, and of the corvane program.
set(CORVANE_PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/standin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/platform_posix.cpp)
# The allocation sweep, in a process of its own that forks a child per step.
set(CORVANE_PLATFORM_ALLOCATION_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_sweep_test.cpp)
set(CORVANE_PLATFORM_ALLOCATION_SUITES FreshProcessAllocationSweep)
# Suites that corvane_platform_tests() runs on their own.
set(CORVANE_PLATFORM_APART_SUITES Load)
set(CORVANE_PEER_COMMAND "$<TARGET_FILE:corvane_peer>")
set(CORVANE_TEST_LIBRARY_LOCATION "$<TARGET_FILE:corvane_testing>")
find_program(CORVANE_NM NAMES nm REQUIRED)
set(CORVANE_EXPORT_TOOL ${CORVANE_NM})
set(CORVANE_EXPORT_FORMAT elf)

set(linux_tests_dir ${CMAKE_CURRENT_LIST_DIR})
macro(corvane_platform_tests)
  target_compile_definitions(corvane_tests PRIVATE
    CORVANE_TEST_KEY_FILE="${CORVANE_TEST_KEY_PATH}")
  target_link_libraries(corvane_tests PRIVATE PkgConfig::SODIUM ${CMAKE_DL_LIBS})
  # The load run has a process of its own, and only optimised builds run
  # it in full; memcheck runs a shorter one with the second process.
  corvane_suite_test(corvane_tests Load)
  set_tests_properties(Load PROPERTIES LABELS load RUN_SERIAL ON)
  find_program(CORVANE_VALGRIND valgrind)
  if(CORVANE_VALGRIND)
    set(memcheck ${CORVANE_VALGRIND} --tool=memcheck --error-exitcode=99 --leak-check=full
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
      --trace-children=no --quiet)
    string(REPLACE ";" " " memcheck_command "${memcheck}")
    add_test(NAME memcheck COMMAND ${memcheck} $<TARGET_FILE:corvane_tests>
      --gtest_filter=Load.*:SecondProcess.*:Operations.*:Inputs/RoundTrip.*:StandIn.*)
    set_tests_properties(memcheck PROPERTIES LABELS load
      ENVIRONMENT "CORVANE_LOAD_CALLS=40;CORVANE_PEER_WRAPPER=${memcheck_command}")
  endif()
  add_test(NAME cli COMMAND bash ${linux_tests_dir}/cli_test.sh
    $<TARGET_FILE:corvane_cli_testing>)
endmacro()
