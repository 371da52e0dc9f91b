# The shared library exports the twelve functions and the two BSTR helpers,
# and nothing else of its own.
set(expected CheckKeyCSP DetectKeys GetCertAttribute GetKeyCSP GetKeySN GetKeyType
  SysFreeString SysStringLen TzCheckCert TzGenP10WithDevSign TzGetSN TzInitialize
  TzUninitialize TzWriteCert)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n found:    ${found}")
endif()
message(STATUS "exports: ${found}")
