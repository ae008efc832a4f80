# Cross build for 64-bit Windows with Debian's mingw-w64 compiler, posix-threads variant (the
# win32 variant has no std::thread). Libraries come from the compiler's own root and from
# WIN_DEPS_PREFIX, where scripts/windows-deps.sh installs libsodium, OpenSSL and libcurl.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(WIN_DEPS_PREFIX "" CACHE PATH "Prefix of the cross-built static libraries")
# try_compile projects read this file again and must see the same roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIN_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(WIN_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
