# SPDX-License-Identifier: Apache-2.0
# Installation: the library, its header, a CMake package (corvane::corvane)
# and a pkg-config file. Every file belongs to one of three components, one
# for each Debian package (cmake/DebianPackage.cmake):
#   library      the shared library and its soname link       (libcorvane1)
#   development  header, libcorvane.so, CMake and pkg-config  (libcorvane-dev)
#   program      the corvane program, its manual page, docs   (corvane)
# A plain `cmake --install` installs all three.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared library is not executable (Debian's rule for libraries);
# Windows installs the DLL beside the programs.
install(TARGETS corvane EXPORT corvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${package_dir}
  COMPONENT development)
configure_package_config_file(cmake/corvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/corvaneConfig.cmake ${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${package_dir} COMPONENT development)

# The pkg-config file finds the prefix from its own place, however deep the
# library folder is (lib, lib64 or lib/x86_64-linux-gnu).
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/corvane.pc.in ${CMAKE_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(FILES README.md docs/protected-form.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT program)

# A program that links a library of the build tree is installed as a file,
# not as a target: for an installed target CMake ends the build tree's
# RUNPATH with an empty element (room it keeps to edit it at install), and
# the dynamic linker reads an empty element as the working folder. The
# installed copy loses its RUNPATH and is stripped as install(TARGETS)
# would (CPack asks for that).
function(corvane_install_program target destination component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "
    file(RPATH_REMOVE FILE \"${installed}\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${installed}\" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"${CMAKE_STRIP} failed on ${installed}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

# Rules without a component of their own (the program's) go with the program.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

# Installed straight into the system (/usr or /usr/local, no DESTDIR, as
# root), the library is only found once the dynamic linker's cache knows it.
if(NOT WIN32)
  install(CODE [[
    if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$" AND "$ENV{DESTDIR}" STREQUAL "")
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(ldconfig ldconfig PATHS /sbin /usr/sbin)
      if(uid STREQUAL "0" AND ldconfig)
        message(STATUS "Updating the dynamic linker's cache: ${ldconfig}")
        execute_process(COMMAND ${ldconfig} RESULT_VARIABLE failed)
        if(failed)
          message(WARNING "ldconfig failed; run it as root before using the installed library")
        endif()
      else()
        message(STATUS "Run ldconfig as root before using the installed library")
      endif()
    endif()]]
    COMPONENT library)
endif()

# `cmake --build BUILD --target uninstall` removes what `cmake --install`
# put in place from this build tree, as its install_manifest.txt lists it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
    -DPREFIX=${CMAKE_INSTALL_PREFIX} -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing the files that cmake --install put in place"
  VERBATIM)
