# Install rules and the ZIP of the Windows build:
#   cmake --install build-win32 --prefix P [--component C]
#   cpack --config build-win32/CPackConfig.cmake
# Three components. library: P/bin/CorvaneKeyInfUser.dll with its settings
# file P/bin/keyinf.conf beside it (where the DLL reads it) and
# corvane-key.exe, which imports it; development: the import library
# P/lib/libCorvaneKeyInfUser.dll.a and the public header
# P/include/corvane/keyinf.h; softkey: the software key in P/softkey/, its
# module, corvane-softkey.exe, the provider registration TzCorvaneCspV2.reg and
# the settings file corvane-softkey reads beside itself. The software key
# carries the maker's middleware name, so it never goes into bin/ where it
# would stand beside the DLL in place of the maker's module. Every program is
# linked statically: nothing but system DLLs and CorvaneKeyInfUser.dll is
# needed at run time.
install(TARGETS CorvaneKeyInfUser
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/config/keyinf.conf DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT library)
install(TARGETS corvane-key RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane/keyinf.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT development)

# The module alone: its import library is of no use to anyone.
set(corvane_softkey_destination softkey)
install(PROGRAMS $<TARGET_FILE:TzCorvaneCspV2> DESTINATION ${corvane_softkey_destination}
  COMPONENT softkey)
install(TARGETS corvane-softkey RUNTIME DESTINATION ${corvane_softkey_destination}
  COMPONENT softkey)
install(FILES ${PROJECT_SOURCE_DIR}/softkey/platform/win32/TzCorvaneCspV2.reg
  ${PROJECT_SOURCE_DIR}/config/keyinf.conf
  DESTINATION ${corvane_softkey_destination} COMPONENT softkey)

# One ZIP, every component in it below one top directory:
# CorvaneKeyInf-<version>-win32.zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_LIBRARY_DISPLAY_NAME "CorvaneKeyInfUser.dll, its settings and corvane-key")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "Import library and header for C and C++ clients")
set(CPACK_COMPONENT_SOFTKEY_DISPLAY_NAME "Software key (stands in for the key maker's middleware)")
include(CPack)
