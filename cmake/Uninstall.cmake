# SPDX-License-Identifier: Apache-2.0
# Removes what `cmake --install` put in place, as its install_manifest.txt
# lists it: files and links only, never a folder (others may keep files
# there) and never the machine key (no install makes it).
# usage: cmake -DMANIFEST=.../install_manifest.txt -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build tree "
    "(cmake --install writes it)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(failed 0)
foreach(path IN LISTS installed)
  set(target "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${target}" OR EXISTS "${target}")
    message(STATUS "Removing ${target}")
    file(REMOVE "${target}")
    if(IS_SYMLINK "${target}" OR EXISTS "${target}")
      message(WARNING "cannot remove ${target} (run as root?)")
      set(failed 1)
    endif()
  else()
    message(STATUS "Already gone: ${target}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "some files were not removed")
endif()
