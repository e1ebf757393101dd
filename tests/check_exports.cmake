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
  # The names follow the "[Ordinal/Name Pointer] Table" heading, one per line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)"
    table "${listing}")
  string(REGEX MATCHALL "\\][ \t]+[^ \t\n]+" entries "${CMAKE_MATCH_1}")
  set(exports)
  foreach(entry ${entries})
    string(REGEX REPLACE "^\\][ \t]+" "" name "${entry}")
    list(APPEND exports ${name})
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
