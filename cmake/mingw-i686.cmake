# 32-bit Windows: the module, the host runtime, snaphost and the i686 Snapshot.exe. Its build
# also builds the x86-64 Snapshot.exe in a tree of its own (cmake/windows_x86_64.cmake).
set(QUORVANE_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
