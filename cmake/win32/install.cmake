# Install rules of the Windows build:
#   cmake --install build-win32 --prefix P
# gives P/bin/CorvaneKeyInfUser.dll with its settings file P/bin/keyinf.conf
# beside it (where the DLL reads it), the import library P/lib/
# libCorvaneKeyInfUser.dll.a and the public header P/include/corvane/keyinf.h.
install(TARGETS CorvaneKeyInfUser
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config/keyinf.conf DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane/keyinf.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
