# The Windows build: cross-compiled with cmake/mingw-w64-x86_64.cmake against the static
# libraries of scripts/windows-deps.sh, and tested under wine. Sets DEPS_INCLUDE, DEPS_LINK and
# DEPS_DEFINES for the core library, and the wine runner of the test binaries.

if(SANITIZE)
  message(FATAL_ERROR "the sanitizers are not available in the Windows build")
endif()
if(NOT WIN_DEPS_PREFIX)
  message(FATAL_ERROR "WIN_DEPS_PREFIX is not set: pass -DWIN_DEPS_PREFIX=$(scripts/windows-deps.sh)")
endif()

# Linked in, not loaded at run time: one .exe with no DLL of ours beside it. The OpenSSL and
# libcurl code has no dlopen path on Windows (see src/platform).
find_path(WIN_DEPS_INCLUDE sodium.h PATHS ${WIN_DEPS_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
foreach(lib curl ssl crypto sodium)
  find_library(WIN_${lib}_LIB NAMES lib${lib}.a PATHS ${WIN_DEPS_PREFIX}/lib NO_DEFAULT_PATH
               REQUIRED)
endforeach()
set(DEPS_INCLUDE ${WIN_DEPS_INCLUDE})
# The system libraries after the static ones that need them: sockets (curl), the certificate
# store (curl's native CA option, OpenSSL), CNG and the advapi random source (curl, libsodium).
set(DEPS_LINK ${WIN_curl_LIB} ${WIN_ssl_LIB} ${WIN_crypto_LIB} ${WIN_sodium_LIB}
    ws2_32 crypt32 bcrypt advapi32 user32)
# Without these the headers declare every function as imported from a DLL.
set(DEPS_DEFINES SODIUM_STATIC CURL_STATICLIB)
# The C++ runtime and winpthreads go into the .exe as well: wine, like a fresh Windows, has no
# mingw DLLs to find.
target_link_options(project_options INTERFACE -static)

# GCC 12 takes the deliberate "__m128i __Y = __Y;" of its own intrinsic headers for a read of an
# uninitialised value once they are inlined into a target-specific function (fixed in GCC 13);
# Debian's mingw-w64 compiler reports it where the native one stays quiet.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/base/base64_x86.cpp PROPERTIES
                            COMPILE_OPTIONS -Wno-maybe-uninitialized)

# ctest (and test discovery) start the Windows test binaries through this runner.
# Debian keeps the loader itself out of PATH, beside the server; PATH is searched after that.
find_program(WINE_LOADER NAMES wine64 HINTS /usr/lib/wine REQUIRED)
find_program(WINE_SERVER NAMES wineserver HINTS /usr/lib/wine REQUIRED)
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

if(BUILD_TESTS)
  # GoogleTest for the target, from the sources Debian ships beside its own build.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # It defines GTest::gtest and GTest::gtest_main, as the installed package does.
  # Host sources, outside the cross-compiling root.
  find_path(GOOGLETEST_SOURCE_DIR googletest/CMakeLists.txt HINTS /usr/src/googletest
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The end-to-end tests start the program as a subprocess next to local stand-in servers written
# in Python, so they stay a Linux program: built natively in a build tree of their own, they run
# the .exe through this wrapper. ctest here runs them along with the Windows unit tests.
function(add_windows_e2e_tests)
  set(tool ${CMAKE_BINARY_DIR}/orvane-elite-wine)
  file(GENERATE OUTPUT ${tool} CONTENT
       "#!/bin/sh\nexec '${CMAKE_BINARY_DIR}/wine-run' '$<TARGET_FILE:orvane-elite>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(host_dir ${CMAKE_BINARY_DIR}/host-e2e)
  include(ExternalProject)
  ExternalProject_Add(host_e2e
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=OFF -DE2E_TOOL=${tool}
               -DE2E_TOOL_WINDOWS=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_dir} --target e2e_tests
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  add_dependencies(host_e2e orvane-elite)
  file(WRITE ${CMAKE_BINARY_DIR}/host-e2e-tests.cmake "subdirs(\"${host_dir}\")\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_BINARY_DIR}/host-e2e-tests.cmake)
endfunction()
