# 64-bit Windows: the snapshot process and its tests only; the module stays 32-bit.
set(QUORVANE_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
