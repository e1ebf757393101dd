# SPDX-License-Identifier: Apache-2.0
# Asserts that LIBRARY exports exactly the two operations.
# -DLIBRARY=path -DTOOL=nm|objdump -DFORMAT=elf|pe
set(expected
  _ZN15PlatformCorvane7decryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_
  _ZN15PlatformCorvane7encryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_)

if(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only --format=posix ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(exports)
  foreach(line ${lines})
    string(REGEX MATCH "^[^ ]+" name "${line}")
    list(APPEND exports ${name})
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  # The names follow the "[Ordinal/Name Pointer] Table" heading, one per
  # line, up to the next blank line.
  string(FIND "${listing}" "[Ordinal/Name Pointer] Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} has no export name table")
  endif()
  string(SUBSTRING "${listing}" ${at} -1 table)
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  # Each entry is a line that begins with its index in brackets and ends
  # with the name; newer objdumps print the base and hint between them.
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  set(exports)
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*\\[[ 0-9]+\\].*[ \t]([^ \t]+)[ \t]*$")
      list(APPEND exports ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(TOLOWER "${listing}" lower)
  foreach(dll crypt32.dll libstdc++-6.dll)
    string(FIND "${lower}" "dll name: ${dll}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${LIBRARY} does not import ${dll}")
    endif()
  endforeach()
endif()
if(failed)
  message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
endif()
list(SORT exports)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exports}\ninstead of\n  ${expected}")
endif()
message(STATUS "${LIBRARY} exports exactly the two operations")
