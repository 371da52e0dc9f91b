# Tests of the Windows build: GoogleTest from Debian's googletest source
# package, built into this tree; the test programs run under Wine. Included
# by tests/CMakeLists.txt.

# Tests run under Wine, in a prefix of the build tree's own; one wineserver
# is kept for a ctest run (see wine-session.sh).
find_program(CORVANE_WINE wine REQUIRED)
set(CORVANE_WINEPREFIX ${PROJECT_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/win32/wine-run.sh ${CORVANE_WINEPREFIX})

set(CORVANE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")
if(NOT EXISTS ${CORVANE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${CORVANE_GOOGLETEST_SOURCE} "
    "(Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CORVANE_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()

# One wineserver for the whole run: started by the first test, ended by the
# last, for this tree's prefix only.
set(corvane_wine_session ${PROJECT_SOURCE_DIR}/cmake/win32/wine-session.sh)
add_test(NAME wine_session_start COMMAND ${corvane_wine_session} start ${CORVANE_WINEPREFIX})
add_test(NAME wine_session_stop COMMAND ${corvane_wine_session} stop ${CORVANE_WINEPREFIX})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)

# corvane_wine_test(NAME COMMAND...): a test run under Wine in the session.
function(corvane_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
endfunction()

# Test code written with POSIX calls gets their Windows form (posix.h, and
# dlfcn.h over the Windows loader).
include_directories(BEFORE ${PROJECT_SOURCE_DIR}/tests/support/platform/win32)
set(CORVANE_TEST_FORCED ${PROJECT_SOURCE_DIR}/tests/support/platform/win32/posix.h)
add_compile_options(-include ${CORVANE_TEST_FORCED})
# The test programs' main (see gtest_main.cpp).
add_library(corvane_win32_gtest_main STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/platform/win32/gtest_main.cpp)
target_link_libraries(corvane_win32_gtest_main PUBLIC GTest::gtest)
set(CORVANE_GTEST_MAIN corvane_win32_gtest_main)
