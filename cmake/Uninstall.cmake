# SPDX-License-Identifier: Apache-2.0
# Removes what `cmake --install` put in place, as its install_manifest.txt
# lists it: its files and links, then each folder named for corvane (one
# that only corvane's install makes: share/doc/corvane, lib/cmake/corvane)
# that holds nothing any more. A folder that holds anything else stays, and
# so does every folder of the system's hierarchy (bin, share/man, ...) and
# everything outside PREFIX; the machine key is never touched (no install
# makes it).
# usage: cmake -DMANIFEST=.../install_manifest.txt -DPREFIX=... -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build tree "
    "(cmake --install writes it)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(failed 0)
set(folders)
set(root "$ENV{DESTDIR}${PREFIX}")
string(REGEX REPLACE "/+$" "" root "${root}")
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
  # The folders between PREFIX and the file.
  get_filename_component(folder "${target}" DIRECTORY)
  string(FIND "${folder}/" "${root}/" at)
  while(NOT root STREQUAL "" AND at EQUAL 0 AND NOT folder STREQUAL root)
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
    string(FIND "${folder}/" "${root}/" at)
  endwhile()
endforeach()
# Deepest first, so that a folder is looked at after those inside it.
if(NOT CMAKE_HOST_UNIX)
  set(folders)  # Windows' folders stay
endif()
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  file(RELATIVE_PATH below "${root}" "${folder}")
  if(NOT "/${below}/" MATCHES "/corvane/" OR IS_SYMLINK "${folder}" OR NOT IS_DIRECTORY "${folder}")
    continue()
  endif()
  # rmdir removes a folder only while it is empty, whatever comes into it
  # meanwhile.
  execute_process(COMMAND rmdir -- "${folder}" RESULT_VARIABLE kept ERROR_QUIET)
  if(kept EQUAL 0)
    message(STATUS "Removed the empty folder ${folder}")
  else()
    message(STATUS "Keeping ${folder}: it holds other files")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "some files were not removed")
endif()
