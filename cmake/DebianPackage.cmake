# SPDX-License-Identifier: Apache-2.0
# Linux: the program's manual page and bash completion, and three Debian
# packages made by `cpack -G DEB` in the build folder, one for each install
# component (cmake/Install.cmake):
#   libcorvane1     the shared library                        (section libs)
#   libcorvane-dev  header, libcorvane.so, CMake and pkg-config (libdevel)
#   corvane         the program, its manual page, completion  (utils)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(changelog ${packaging}/debian/changelog)

# The latest changelog entry is the package version, and its date the
# manual page's.
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^corvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "The latest entry of ${changelog} is not for version ${PROJECT_VERSION}: "
    "add one for it.")
endif()
file(STRINGS ${changelog} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${changelog_trailer}")
execute_process(COMMAND date -u -d "${changelog_date}" +%s
  OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "The latest entry of ${changelog} has no valid date: '${changelog_date}'")
endif()

# The manual pages, each from docs/NAME.SECTION.scd through scdoc,
# compressed as Debian keeps them: corvane(1), and corvaned(8) with the
# broker.
find_program(CORVANE_SCDOC scdoc)
if(NOT CORVANE_SCDOC)
  message(FATAL_ERROR "scdoc makes the manual pages; install it (apt-get install scdoc)")
endif()
set(man ${CMAKE_BINARY_DIR}/man)
set(manual_pages)
foreach(page IN ITEMS corvane.1 corvaned.8)
  string(REGEX REPLACE "^(.*)\\.([0-9])$" "\\1;\\2" name_section ${page})
  list(GET name_section 0 name)
  list(GET name_section 1 section)
  if(name STREQUAL "corvaned" AND NOT TARGET corvaned)
    continue()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.scd ${man}/${page}.scd @ONLY)
  add_custom_command(OUTPUT ${man}/${page} ${man}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${changelog_epoch}
      sh -c "'${CORVANE_SCDOC}' < ${page}.scd > ${page} && gzip -9n < ${page} > ${page}.gz"
    DEPENDS ${man}/${page}.scd
    WORKING_DIRECTORY ${man}
    COMMENT "Making the manual page ${name}(${section})"
    VERBATIM)
  list(APPEND manual_pages ${man}/${page}.gz)
  install(FILES ${man}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT program)
endforeach()
add_custom_target(corvane_manual_pages ALL DEPENDS ${manual_pages})

# The folder of the systemd units: systemd's own (systemdsystemunitdir in
# its pkg-config file), taken below systemd's prefix or root prefix so that
# it follows this install's prefix (a staging tree, /usr for the packages);
# Debian's lib/systemd/system where that file is missing.
set(unit_dir lib/systemd/system)
pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
if(systemd_unit_dir)
  pkg_get_variable(systemd_prefix systemd prefix)
  pkg_get_variable(systemd_root_prefix systemd rootprefix)
  foreach(base IN ITEMS "${systemd_prefix}" "${systemd_root_prefix}")
    if(systemd_unit_dir MATCHES "^${base}/(.+)$")
      set(unit_dir ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
endif()
set(CORVANE_SYSTEMD_UNIT_DIR ${unit_dir} CACHE STRING
  "Folder of the systemd units, below the install prefix")

# The broker's systemd units: its socket, and the service it starts.
# The service names the broker where this build installs it.
if(TARGET corvaned)
  configure_file(${packaging}/systemd/corvane.service.in ${CMAKE_BINARY_DIR}/corvane.service @ONLY)
  install(FILES ${packaging}/systemd/corvane.socket ${packaging}/systemd/corvane-credentials.socket
    ${CMAKE_BINARY_DIR}/corvane.service
    DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR} COMPONENT program)
endif()

# The key rotation's units: a service that rotates a key 90 days old, and
# the daily timer that starts it. Shipped, never enabled by the package: the
# administrator enables the timer (systemctl enable corvane-rotate.timer).
configure_file(${packaging}/systemd/corvane-rotate.service.in
  ${CMAKE_BINARY_DIR}/corvane-rotate.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/corvane-rotate.service ${packaging}/systemd/corvane-rotate.timer
  DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR} COMPONENT program)
# The documents that the manual pages name: the key file and its sealing,
# the backups and the recovery of a machine, containers, the credentials
# that the broker serves to systemd's units (the protected form is installed
# with the README).
install(FILES ${PROJECT_SOURCE_DIR}/docs/key-store.md ${PROJECT_SOURCE_DIR}/docs/backup.md
  ${PROJECT_SOURCE_DIR}/docs/containers.md ${PROJECT_SOURCE_DIR}/docs/credentials.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# The group tss that the units join, made by systemd-sysusers where the
# TPM's packages have not made it.
install(FILES ${packaging}/sysusers/corvane.conf DESTINATION lib/sysusers.d COMPONENT program)

install(FILES ${packaging}/bash-completion/corvane
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT program)
# zsh's: where Debian's zsh looks for the completions that packages bring.
install(FILES ${packaging}/zsh-completion/_corvane
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT program)

# What every package carries in /usr/share/doc/<package>: the copyright and
# the changelog (changelog.gz: corvane is a native package). Lintian
# overrides, where a package has any, come from packaging/lintian/<package>.
# These only go into the packages, not into a plain `cmake --install`.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND sh -c "gzip -9n < '${changelog}' > '${changelog_gz}'"
  DEPENDS ${changelog}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(corvane_changelog ALL DEPENDS ${changelog_gz})
foreach(component_package IN ITEMS library:libcorvane1 development:libcorvane-dev program:corvane)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${packaging}/debian/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${packaging}/lintian/${package})
    install(FILES ${packaging}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endif()
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()

set(CORVANE_PACKAGE_MAINTAINER "corvane developers <corvane-developers@example.org>" CACHE STRING
  "Maintainer field of the Debian packages: a name and an e-mail address")

# The packages' version names the Debian release they are made on
# (1.0.0+deb13 on Debian 13): their dependencies and recommendations are
# that release's packages, so the same source made on another release is
# another package. A release without a number (testing) adds nothing.
set(package_release "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_id REGEX "^ID=")
  file(STRINGS /etc/os-release os_version REGEX "^VERSION_ID=")
  if(os_id STREQUAL "ID=debian" AND os_version MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
    set(package_release "+deb${CMAKE_MATCH_1}")
  endif()
endif()
set(CORVANE_PACKAGE_VERSION "${PROJECT_VERSION}${package_release}" CACHE STRING
  "Version of the Debian packages: the project's, and the Debian release they are made on")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development program)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR corvane)
set(CPACK_PACKAGE_VERSION ${CORVANE_PACKAGE_VERSION})
# Each package has its own summary (the first line of its description).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE corvane)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies (libsodium's among them) from the binaries themselves;
# the program's dependency on the library is stated below, exactly.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the library, which is not installed, in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)

set(shared_text
  "corvane turns a byte string into an opaque protected form that is bound to
this machine, and back. Any process of any account on the machine can
unprotect what was protected there; no other machine can.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "machine-bound protection of byte strings (library)
${shared_text}

This package holds the shared library.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library's ldconfig trigger is all it needs: the postinst and postrm
# that CPack writes to call ldconfig are taken out again once the packages
# are made. The symbols file lists what the library exports
# (cmake/corvane.map) and since which version.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${packaging}/debian/triggers
  ${packaging}/debian/symbols)
set(CPACK_POST_BUILD_SCRIPTS ${packaging}/drop-ldconfig-scripts.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcorvane1 (= ${CORVANE_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "machine-bound protection of byte strings (development files)
${shared_text}

This package holds the header corvane.h, the link to the library, the CMake
package (find_package(corvane) gives corvane::corvane) and corvane.pc for
pkg-config.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libcorvane1 (= ${CORVANE_PACKAGE_VERSION})")
# The programs open the TPM's libraries only for a sealed key (and say what
# to install when they are missing), so a machine without a TPM needs
# neither them nor what they pull in (libssl, udev).
string(REPLACE " " ", " tpm_packages "${CORVANE_TSS2_PACKAGES}")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "${tpm_packages}, bash-completion")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "protect bytes with this machine's key, and unprotect them
${shared_text}

This package holds the corvane program, which protects and unprotects
standard input or a file, and the broker corvaned, which serves the accounts
that cannot read the machine key, with its systemd socket and service. It
creates the machine key's folder, /var/lib/corvane; removing or purging it
never deletes the machine key.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
include(CPack)
