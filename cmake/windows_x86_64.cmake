# The x86-64 Snapshot.exe for 64-bit Windows, with its own tests: the same sources in a tree of
# their own (one CMake tree builds for one architecture), configured and built with this one.
# Its tests join this tree's ctest run, so they share its fixtures and resource locks.
include(ExternalProject)
set(QUORVANE_X86_64_BUILD ${CMAKE_BINARY_DIR}/x86_64)
ExternalProject_Add(snapshot_x86_64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${QUORVANE_X86_64_BUILD}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-x86_64.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DQUORVANE_TEST_VIDEOS=${QUORVANE_TEST_VIDEOS}
             -DQUORVANE_TESTS=${QUORVANE_TESTS}
  # Its own ninja decides what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${QUORVANE_X86_64_BUILD}/bin/Snapshot.exe
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)
file(WRITE ${CMAKE_BINARY_DIR}/x86_64_tests.cmake "subdirs(\"${QUORVANE_X86_64_BUILD}\")\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/x86_64_tests.cmake)
