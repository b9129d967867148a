# Cross-building for 64-bit Windows 10 or later with Debian's mingw-w64 (the POSIX-threads
# compilers, for std::thread), for example under Wine. In a static build the runtime
# libraries (libgcc, libstdc++, winpthread) are linked statically, so that every .exe runs
# without DLLs beside it; a shared build has their DLLs copied beside its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 (_WIN32_WINNT 0x0A00): the Winsock 2 interface with WSAPoll and AF_UNIX.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

if(BUILD_SHARED_LIBS)
  # A shared build keeps one C++ runtime for the DLL and its programs (libstdc++'s error
  # categories are compared by address, so two static copies would never match): the
  # runtime DLLs are copied beside them (the top CMakeLists does it).
  set(SOCKETS_MINGW_RUNTIME_DLLS
    /usr/lib/gcc/${mingw_prefix}/12-posix/libstdc++-6.dll
    /usr/lib/gcc/${mingw_prefix}/12-posix/libgcc_s_seh-1.dll
    /usr/${mingw_prefix}/lib/libwinpthread-1.dll)
else()
  set(mingw_static_runtime "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${mingw_static_runtime}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${mingw_static_runtime}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${mingw_static_runtime}")
endif()

# The test programs run under Wine when it is there.
find_program(SOCKETS_WINE wine)
if(SOCKETS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SOCKETS_WINE})
endif()
