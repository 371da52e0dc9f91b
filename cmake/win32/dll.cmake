# CorvaneKeyInfUser.dll: the twelve exports by undecorated name (the module
# definition file; nothing else is exported), its entry point, its version
# resource, and libgcc, libstdc++ and winpthread linked in, so that it
# imports system DLLs only. Stripped: no build path goes into it.
set(corvane_dll_dir ${PROJECT_SOURCE_DIR}/src/platform/win32/dll)
# TzCommon, the common code, carries the library's one version.
set(CORVANE_TZCOMMON_VERSION ${PROJECT_VERSION})
configure_file(${corvane_dll_dir}/version.rc.in ${PROJECT_BINARY_DIR}/src/version.rc @ONLY)
target_sources(CorvaneKeyInfUser PRIVATE
  ${corvane_dll_dir}/dll_main.cpp ${corvane_dll_dir}/CorvaneKeyInfUser.def
  ${PROJECT_BINARY_DIR}/src/version.rc)
target_link_options(CorvaneKeyInfUser PRIVATE -static -s -Wl,--no-undefined
  -Wl,--enable-stdcall-fixup)
set_target_properties(CorvaneKeyInfUser PROPERTIES PREFIX "")

# The import library names each export by its stdcall symbol (_TzGetSN@8),
# as a client compiled with the public header refers to it, and imports it
# by the undecorated name the DLL exports.
file(STRINGS ${corvane_dll_dir}/CorvaneKeyInfUser.def corvane_def_lines REGEX "^ +[A-Za-z0-9]+ = ")
set(corvane_import_def "LIBRARY CorvaneKeyInfUser.dll\nEXPORTS\n")
foreach(line ${corvane_def_lines})
  string(REGEX REPLACE "^ +[A-Za-z0-9]+ = " "" decorated "${line}")
  string(APPEND corvane_import_def "    ${decorated}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/src/CorvaneKeyInfUser-import.def "${corvane_import_def}")
find_program(CORVANE_DLLTOOL ${CORVANE_MINGW_PREFIX}-dlltool REQUIRED)
add_custom_command(TARGET CorvaneKeyInfUser POST_BUILD
  COMMAND ${CORVANE_DLLTOOL} --kill-at -d ${PROJECT_BINARY_DIR}/src/CorvaneKeyInfUser-import.def
          -D CorvaneKeyInfUser.dll -l $<TARGET_LINKER_FILE_NAME:CorvaneKeyInfUser>
  WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:CorvaneKeyInfUser>
  VERBATIM)
