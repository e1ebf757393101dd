# Linux: corvane's own data-protection layer on libsodium, under a machine key.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(Boost 1.66 REQUIRED)

set(CORVANE_KEY_PATH "/var/lib/corvane/machine.key" CACHE STRING
  "Machine key file of the shipped library; fixed at build time")
# Sanitizer builds leave their run-time's symbols to the program.
option(CORVANE_NO_UNDEFINED "Refuse undefined symbols in shared libraries" ON)
set(CORVANE_TEST_KEY_PATH "${CMAKE_BINARY_DIR}/test-keys/machine.key")

add_library(corvane_platform INTERFACE)
target_include_directories(corvane_platform INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux)
target_link_libraries(corvane_platform INTERFACE PkgConfig::SODIUM Boost::headers)

set(CORVANE_PLATFORM_SOURCES
  src/platform/linux/dpapi.cpp
  src/platform/linux/machine_key.cpp
  src/platform/linux/protected_form.cpp)

# Gives `target` the key file at `key_path`; shared libraries export the two
# operations only.
function(corvane_finish_library target key_path)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/linux/key_location.cpp)
  target_compile_definitions(${target} PRIVATE CORVANE_KEY_PATH="${key_path}")
  target_link_libraries(${target} PRIVATE corvane_warnings)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(map ${PROJECT_SOURCE_DIR}/cmake/corvane.map)
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--as-needed)
    if(CORVANE_NO_UNDEFINED)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()

macro(corvane_platform_targets)
  # The same shared library with the test key file, for tests that load it
  # or run it in other processes.
  add_library(corvane_testing SHARED $<TARGET_OBJECTS:corvane_core>)
  set_target_properties(corvane_testing PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testing)
  target_include_directories(corvane_testing INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_testing PRIVATE corvane_platform)
  corvane_finish_library(corvane_testing "${CORVANE_TEST_KEY_PATH}")
  set(CORVANE_TEST_SHARED_LIBRARY corvane_testing)
  set(CORVANE_PLATFORM_TEST_DIR linux)

  add_subdirectory(src/cli)
  install(TARGETS corvane_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(cmake/DebianPackage.cmake)
endmacro()
