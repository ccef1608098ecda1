# The Windows build's dependencies (cross-compiled with cmake/mingw-w64.cmake), in place of the
# packages the Linux build finds: the header-only libraries from the machine's /usr/include, seen
# through a folder that holds only them (the whole folder would shadow MinGW's C headers);
# GoogleTest compiled from Debian's sources; libarchive, libsodium and brotli from the prefix that
# scripts/mingw-deps builds.

# Windows 10 APIs (WaitOnAddress, LCMapStringEx, the WASAPI flags); <windows.h> without winsock 1,
# which would clash with Boost.Asio's winsock 2.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
                        WIN32_LEAN_AND_MEAN NOMINMAX)
# Boost.Asio's coroutine frames come from its own operator new and go back through the matching
# sized operator delete; GCC 12 for MinGW-w64 misreads that pair at every co_return as mismatched.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)

set(NYRA_MINGW_PREFIX "$ENV{HOME}/.cache/nyra-mingw/current" CACHE PATH
    "Libraries cross-built for Windows by scripts/mingw-deps")
if(NOT EXISTS "${NYRA_MINGW_PREFIX}/lib/pkgconfig/libarchive.pc")
  message(FATAL_ERROR "No Windows libraries in ${NYRA_MINGW_PREFIX}: run scripts/mingw-deps")
endif()
# pkg_check_modules reads only the prefix's .pc files, never the machine's Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${NYRA_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
list(APPEND CMAKE_FIND_ROOT_PATH "${NYRA_MINGW_PREFIX}")

set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(entry nlohmann boost eigen3/Eigen eigen3/unsupported)
  get_filename_component(name "${entry}" NAME)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} not found (see scripts/setup)")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${host_headers}/${name}" SYMBOLIC)
endforeach()
function(nyra_host_headers target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${host_headers}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")
endfunction()
nyra_host_headers(nlohmann_json::nlohmann_json)
nyra_host_headers(Eigen3::Eigen)
nyra_host_headers(Boost::boost)
add_library(Boost::headers ALIAS Boost::boost)
# Boost.Asio's I/O completion ports and sockets.
set_property(TARGET Boost::boost PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

# libarchive's target before FindLibArchive runs (it keeps an existing one): the static library
# needs its define and its own dependencies.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NYRA_WINDOWS_ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
add_library(LibArchive::LibArchive ALIAS PkgConfig::NYRA_WINDOWS_ARCHIVE)

# GoogleTest from Debian's sources, built with this compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()

find_package(Threads REQUIRED)
