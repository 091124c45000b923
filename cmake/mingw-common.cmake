# What the two MinGW-w64 cross toolchains share; the toolchain file names
# the target (YXCOMM_MINGW_PREFIX, CMAKE_SYSTEM_PROCESSOR) and includes this.
#
# The "posix" thread model is taken because its run-time has std::thread and
# std::mutex, which the tests use. The library uses neither: its one thread,
# the directory watcher of WakeOnChange=1, is made with CreateThread and
# locks with a critical section.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-gcc-posix ${YXCOMM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-g++-posix ${YXCOMM_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${YXCOMM_MINGW_PREFIX}-windres REQUIRED)
find_program(YXCOMM_MINGW_OBJDUMP NAMES ${YXCOMM_MINGW_PREFIX}-objdump)

# Libraries and packages come from the cross tree only, never from the build
# machine's /usr. The prefixes the user names (CMAKE_PREFIX_PATH, as a
# variable or in the environment) are roots as well: in ONLY mode CMake
# would otherwise look for them under /usr/${YXCOMM_MINGW_PREFIX} alone, and
# find_package(yxcomm32) would never see an installed Windows tree.
set(CMAKE_FIND_ROOT_PATH /usr/${YXCOMM_MINGW_PREFIX})
set(_yxcomm_prefixes ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" _yxcomm_env "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND _yxcomm_prefixes ${_yxcomm_env})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${_yxcomm_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here need nothing but the system's DLLs: the GCC, C++ and
# thread run-times are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
