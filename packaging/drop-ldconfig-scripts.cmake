# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): CPack
# gives a package that holds a shared library a postinst and a postrm that
# call ldconfig, which the library's ldconfig trigger makes redundant (and
# lintian says so). They are taken out of libcorvane1's package again, which
# then runs no maintainer script at all.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  if(NOT name MATCHES "^libcorvane1_.*\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${package}")
  endif()
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${package}
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE ${tree})
  if(failed)
    message(FATAL_ERROR "dpkg-deb cannot pack ${package} again")
  endif()
endforeach()
