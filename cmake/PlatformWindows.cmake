# Windows: the system's Data Protection API (crypt32).

# Boost's smart pointers are headers only; the cross build takes them from the
# build machine's Boost, through a folder that holds nothing else, so that no
# other host header can shadow the Windows ones.
set(CORVANE_BOOST_INCLUDE_DIR "/usr/include" CACHE PATH "Folder that contains boost/")
set(boost_view ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${boost_view}/boost)
  file(MAKE_DIRECTORY ${boost_view})
  file(CREATE_LINK ${CORVANE_BOOST_INCLUDE_DIR}/boost ${boost_view}/boost SYMBOLIC)
endif()

add_library(corvane_platform INTERFACE)
target_include_directories(corvane_platform INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows)
target_include_directories(corvane_platform SYSTEM INTERFACE ${boost_view})
target_compile_definitions(corvane_platform INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(corvane_platform INTERFACE crypt32)

set(CORVANE_PLATFORM_SOURCES)
set(CORVANE_TEST_KEY_PATH "")

# Caller and library share one C++ run-time library and heap, because
# std::string objects cross the boundary: libstdc++ and libgcc are linked as
# DLLs everywhere, never statically.
add_link_options(-shared-libgcc)

# Tests run through Wine, in a prefix of the build tree's own.
set(CORVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEPREFIX=${CORVANE_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wine)

# corvane.dll, exactly that name, and its import library.
function(corvane_finish_library target key_path)
  target_link_libraries(${target} PRIVATE corvane_warnings)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  endif()
endfunction()

macro(corvane_platform_targets)
  # The run-time DLLs beside corvane.dll and the programs.
  set(CORVANE_RUNTIME_DLLS)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(FATAL_ERROR "The run-time library ${dll} of ${CMAKE_CXX_COMPILER} was not found")
    endif()
    get_filename_component(found "${found}" REALPATH)
    list(APPEND CORVANE_RUNTIME_DLLS "${found}")
  endforeach()
  add_custom_target(corvane_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CORVANE_RUNTIME_DLLS} ${CMAKE_BINARY_DIR}/bin
    COMMENT "Placing the C++ run-time DLLs beside corvane.dll")
  add_dependencies(corvane corvane_runtime)
  install(FILES ${CORVANE_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(CORVANE_TEST_SHARED_LIBRARY corvane)
  set(CORVANE_PLATFORM_TEST_DIR windows)
endmacro()
