# The 32-bit Windows build (mingw-w64, toolchain file i686-w64-mingw32.cmake):
# OpenSSL, GoogleTest and the Wine test harness. Included by the top-level
# CMakeLists.txt right after project().
if(NOT MINGW OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows build is the 32-bit mingw-w64 one: "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/win32/i686-w64-mingw32.cmake")
endif()

# Build paths stay out of what is built: file names in the code are relative.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

# <windows.h> without the macros that clash with the C++ library, and
# without the rarely used parts.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# OpenSSL: a user's own mingw build through -DOPENSSL_ROOT_DIR=, else the
# project's, built once into the build tree from Debian's upstream tarball.
if(NOT OPENSSL_ROOT_DIR)
  set(corvane_openssl_dir ${PROJECT_BINARY_DIR}/openssl)
  cmake_host_system_information(RESULT corvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(corvane_cores GREATER 6)
    set(corvane_cores 6)
  endif()
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/openssl-mingw.sh ${corvane_openssl_dir} ${corvane_cores}
    RESULT_VARIABLE corvane_openssl_rc)
  if(NOT corvane_openssl_rc EQUAL 0)
    message(FATAL_ERROR "OpenSSL for mingw could not be built (see ${corvane_openssl_dir})")
  endif()
  set(OPENSSL_ROOT_DIR ${corvane_openssl_dir}/prefix)
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
# The root's own paths are searched as they are, not under the mingw root.
list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})

# Paths handed to test programs, which run under Wine: the Unix root is
# Wine's drive Z:.
set(CORVANE_TEST_PATH_PREFIX "Z:")

# nlohmann_json and CLI11 are headers only: the host's headers, alone on the
# include path (the host's /usr/include must not be), for the tools and the
# tests.
set(corvane_host_include ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${corvane_host_include})
foreach(package nlohmann_json CLI11)
  if(package STREQUAL "CLI11")
    set(headers CLI)
  else()
    set(headers nlohmann)
  endif()
  file(CREATE_LINK /usr/include/${headers} ${corvane_host_include}/${headers} SYMBOLIC)
  set(${package}_DIR ${PROJECT_BINARY_DIR}/host-packages/${package} CACHE PATH "" FORCE)
  file(WRITE ${${package}_DIR}/${package}Config.cmake "\
if(NOT TARGET ${package}::${package})
  add_library(${package}::${package} INTERFACE IMPORTED)
  set_target_properties(${package}::${package} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${corvane_host_include})
endif()
")
  file(WRITE ${${package}_DIR}/${package}ConfigVersion.cmake "\
set(PACKAGE_VERSION 3)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
endforeach()
