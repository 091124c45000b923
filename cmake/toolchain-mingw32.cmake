# Cross build of the 32-bit Windows DLL with Debian's MinGW-w64 (i686).
#
# The "posix" thread model is taken because its run-time has std::thread and
# std::mutex, which the tests use; the library itself starts no thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(YXCOMM_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-gcc-posix ${YXCOMM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-g++-posix ${YXCOMM_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-windres REQUIRED)
find_program(YXCOMM_MINGW_OBJDUMP NAMES ${YXCOMM_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${YXCOMM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here need nothing but the system's DLLs: the GCC, C++ and
# thread run-times are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
