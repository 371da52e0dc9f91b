# Install rules: the library and its public header, a CMake package and a
# pkg-config file, the settings file and registry tree, corvane-key, and with
# CORVANE_INSTALL_SOFTKEY the software key (module and corvane-softkey).
#
#   cmake --install build --prefix P
#
# Everything goes to the GNU directories. The installed library finds its
# settings and registry at <libdir>/../etc/corvane when that exists, else in
# the sysconfdir configured (<sysconfdir>/corvane: /etc/corvane for the /usr
# prefix), and the middleware through its RUNPATH ($ORIGIN), so nothing needs
# an environment variable and nothing is laid outside the GNU directories.
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaneKeyInf)
# The library looks for its settings in CMAKE_INSTALL_FULL_SYSCONFDIR (see
# src/platform/CMakeLists.txt). It lies in the prefix for most prefixes and
# follows a prefix given at install time; for /usr (/etc) and /opt/...
# (/etc/opt/...) it lies outside, and so does a sysconfdir given absolute.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(CORVANE_INSTALL_ETCDIR ${CMAKE_INSTALL_SYSCONFDIR}/corvane)
else()
  set(CORVANE_INSTALL_ETCDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane)
endif()

# The library and its header.
install(TARGETS CorvaneKeyInfUser EXPORT CorvaneKeyInfTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane/keyinf.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)

# find_package(CorvaneKeyInf) gives CorvaneKeyInf::CorvaneKeyInfUser.
install(EXPORT CorvaneKeyInfTargets NAMESPACE CorvaneKeyInf::
  DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CorvaneKeyInfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/CorvaneKeyInfConfig.cmake
  INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/CorvaneKeyInfConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/CorvaneKeyInfConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/CorvaneKeyInfConfigVersion.cmake
  DESTINATION ${CORVANE_INSTALL_CMAKEDIR})

# pkg-config, relocatable: the prefix is found from the file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH corvane_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" corvane_pc_up "${corvane_pc_up}")
  set(CORVANE_PC_PREFIX "\${pcfiledir}/${corvane_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane-keyinf.pc.in
  ${PROJECT_BINARY_DIR}/cmake/corvane-keyinf.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/corvane-keyinf.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Settings and the registry tree that registers the keys' provider. The
# settings hold the device-authentication root key: no world read (README:
# who reads it).
install(FILES ${PROJECT_SOURCE_DIR}/config/keyinf.conf DESTINATION ${CORVANE_INSTALL_ETCDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/config/registry DESTINATION ${CORVANE_INSTALL_ETCDIR})

# Command-line tools, found the library through $ORIGIN/<bindir to libdir>.
file(RELATIVE_PATH corvane_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
install(TARGETS corvane-key RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The software key carries the maker's middleware name, so it goes below the
# library's directory, never beside it where a real middleware lives; the
# library built with this option looks there when the loader finds no
# middleware (src/platform/module.h).
if(CORVANE_INSTALL_SOFTKEY)
  install(TARGETS TzCorvaneCspV2
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${CORVANE_SOFTKEY_SUBDIR})
  set_target_properties(corvane-softkey PROPERTIES INSTALL_RPATH "$ORIGIN/${corvane_bin_to_lib}")
  install(TARGETS corvane-softkey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
