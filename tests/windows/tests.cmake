# Tests that only the Windows build has: its Wine prefix.
set(CORVANE_PLATFORM_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/platform_windows.cpp)
# Started by the tests from their own folder, as a Windows program.
set(CORVANE_PLATFORM_ALLOCATION_TEST_SOURCES)
set(CORVANE_PLATFORM_ALLOCATION_SUITES)
set(CORVANE_PLATFORM_APART_SUITES)
set(CORVANE_PEER_COMMAND "corvane_peer.exe")
set(CORVANE_TEST_LIBRARY_LOCATION "$<TARGET_FILE_NAME:corvane>")
find_program(CORVANE_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
set(CORVANE_EXPORT_TOOL ${CORVANE_OBJDUMP})
set(CORVANE_EXPORT_FORMAT pe)

macro(corvane_platform_tests)
  # Every program under Wine waits for the prefix to exist.
  add_test(NAME wine_prefix COMMAND sh -c "wineboot --init && wineserver -w")
  set_tests_properties(wine_prefix PROPERTIES
    ENVIRONMENT "WINEPREFIX=${CORVANE_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
    FIXTURES_SETUP wine)
  set_tests_properties(${gtest_tests} PROPERTIES FIXTURES_REQUIRED wine)
endmacro()
