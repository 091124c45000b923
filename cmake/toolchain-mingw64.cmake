# Cross build of the 64-bit Windows DLL (YXCOMM64.DLL) with Debian's
# MinGW-w64 (x86_64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(YXCOMM_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
