# Cross-compiling the Windows (x86-64) build with Debian's MinGW-w64:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers: the default ones use the win32 thread model, without std::thread and
# std::mutex. Test programs run under Wine (cmake/wine-run), so ctest works as it does natively.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NYRA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NYRA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NYRA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${NYRA_MINGW_HOST}-windres)
set(CMAKE_AR ${NYRA_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NYRA_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${NYRA_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(NYRA_TOOLCHAIN_DIR "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${NYRA_TOOLCHAIN_DIR}/wine-run")

# The programs carry their C and C++ run-times, so a test or a user's machine needs no MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
