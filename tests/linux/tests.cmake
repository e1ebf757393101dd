# Tests of the Linux data-protection layer, and of the corvane program.
set(CORVANE_PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/standin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/platform_posix.cpp)
# The allocation sweep, in a process of its own that forks a child per step.
set(CORVANE_PLATFORM_ALLOCATION_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_sweep_test.cpp)
set(CORVANE_PLATFORM_ALLOCATION_SUITES FreshProcessAllocationSweep)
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
  add_test(NAME cli COMMAND bash ${linux_tests_dir}/cli_test.sh
    $<TARGET_FILE:corvane_cli_testing>)
endmacro()
