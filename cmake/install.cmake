# Install rules: the library and its public header, a CMake package and a
# pkg-config file, the settings file and registry tree, both command-line
# tools, and the software key module (CORVANE_INSTALL_SOFTKEY).
#
#   cmake --install build --prefix P
#
# Everything goes to the GNU directories. The installed library finds its
# settings and registry at <libdir>/../etc/corvane and the middleware through
# its RUNPATH ($ORIGIN), so nothing needs an environment variable.
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaneKeyInf)
# For the /usr prefix GNUInstallDirs names /etc, outside the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(CORVANE_INSTALL_ETCDIR ${CMAKE_INSTALL_SYSCONFDIR}/corvane)
elseif(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(CORVANE_INSTALL_ETCDIR /etc/corvane)
else()
  set(CORVANE_INSTALL_ETCDIR ${CMAKE_INSTALL_SYSCONFDIR}/corvane)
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

# Settings and the registry tree that registers the keys' provider.
install(FILES ${PROJECT_SOURCE_DIR}/config/keyinf.conf DESTINATION ${CORVANE_INSTALL_ETCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/config/registry DESTINATION ${CORVANE_INSTALL_ETCDIR})

# The library looks for etc/corvane one level above its own directory, the
# software key's tool one level above bin. With a deeper libdir
# (lib/x86_64-linux-gnu) or a sysconfdir outside the prefix (/etc for /usr)
# that is not where the files went, so a relative link leads from the one to
# the other.
cmake_path(SET corvane_etc NORMALIZE "${CORVANE_INSTALL_ETCDIR}")
foreach(corvane_dir ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_BINDIR})
  if(IS_ABSOLUTE "${corvane_dir}")
    continue()
  endif()
  cmake_path(SET corvane_lookup NORMALIZE "${corvane_dir}/../etc/corvane")
  if(corvane_lookup STREQUAL corvane_etc)
    continue()
  endif()
  install(CODE "
    set(lookup \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${corvane_lookup}\")
    set(etc \"${corvane_etc}\")
    if(NOT IS_ABSOLUTE \"\${etc}\")
      set(etc \"\${CMAKE_INSTALL_PREFIX}/\${etc}\")
    endif()
    cmake_path(SET lookup NORMALIZE \"\${lookup}\")
    cmake_path(SET etc NORMALIZE \"\$ENV{DESTDIR}\${etc}\")
    if(NOT lookup STREQUAL etc AND NOT EXISTS \"\${lookup}/keyinf.conf\")
      get_filename_component(parent \"\${lookup}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${parent}\")
      file(RELATIVE_PATH target \"\${parent}\" \"\${etc}\")
      message(STATUS \"Installing: \${lookup} -> \${target}\")
      file(CREATE_LINK \"\${target}\" \"\${lookup}\" SYMBOLIC)
    endif()
  ")
endforeach()

# Command-line tools, found the library through $ORIGIN/<bindir to libdir>.
file(RELATIVE_PATH corvane_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
install(TARGETS corvane-key RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET corvane-softkey)
  set_target_properties(corvane-softkey PROPERTIES INSTALL_RPATH "$ORIGIN/${corvane_bin_to_lib}")
  install(TARGETS corvane-softkey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The software key carries the maker's middleware name: a machine with the
# maker's middleware installs without it (-DCORVANE_INSTALL_SOFTKEY=OFF).
if(CORVANE_INSTALL_SOFTKEY AND TARGET TzCorvaneCspV2)
  install(TARGETS TzCorvaneCspV2 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
