# The DLL file: a PE32 i386 DLL that exports exactly the twelve functions by
# undecorated name (or the sorted list EXPORTS gives, for another DLL),
# imports from system DLLs only (so it is one file beside its client), and
# holds no build path.
#   cmake -DOBJDUMP=... -DDLL=... -DPATHS="source;build" [-DEXPORTS=...] -P dll_file.cmake
cmake_minimum_required(VERSION 3.25)
set(expected CheckKeyCSP DetectKeys GetCertAttribute GetKeyCSP GetKeySN GetKeyType
  TzCheckCert TzGenP10WithDevSign TzGetSN TzInitialize TzUninitialize TzWriteCert)
if(DEFINED EXPORTS)
  set(expected ${EXPORTS})
endif()
set(system_dlls advapi32.dll crypt32.dll gdi32.dll hid.dll kernel32.dll msvcrt.dll ole32.dll
  oleaut32.dll rpcrt4.dll setupapi.dll shell32.dll user32.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
# The relocations listed last are most of the text and of no interest.
string(FIND "${out}" "PE File Base Relocations" cut)
if(NOT cut EQUAL -1)
  string(SUBSTRING "${out}" 0 ${cut} out)
endif()
set(faults "")
if(NOT out MATCHES "file format pei-i386")
  string(APPEND faults "not a PE file for i386\n")
endif()
if(NOT out MATCHES "Magic[ \t]+010b[ \t]+\\(PE32\\)")
  string(APPEND faults "not PE32\n")
endif()
if(NOT out MATCHES "\n\tDLL\n")
  string(APPEND faults "not marked as a DLL\n")
endif()

# Exports: the name table after "[Ordinal/Name Pointer] Table".
string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
string(SUBSTRING "${out}" ${at} -1 table)
string(REGEX MATCHALL "\n[ \t]+\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exports "")
foreach(row ${rows})
  string(REGEX REPLACE "\n[ \t]+\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected)
  string(APPEND faults "exports differ\n expected: ${expected}\n found:    ${exports}\n")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
foreach(line ${imports})
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    string(APPEND faults "imports from ${dll}, which is no system DLL\n")
  endif()
endforeach()

file(READ ${DLL} bytes HEX)
foreach(path ${PATHS})
  string(HEX "${path}" hex)
  string(FIND "${bytes}" "${hex}" found)
  if(NOT found EQUAL -1)
    string(APPEND faults "holds the build path ${path}\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${DLL}:\n${faults}")
endif()
message(STATUS "exports: ${exports}\nimports: ${imports}")
