# The Windows package made with CPack: one ZIP, sockets-<version>-win64.zip, whose folder
# sockets-<version>-win64/ is an install prefix to unpack anywhere:
#   bin/                    libsockets.dll, the mingw-w64 runtime DLLs it needs
#                           (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) and
#                           the programs (their install rules are programs/CMakeLists.txt's)
#   include/sockets/        the headers (the shared build's export.h serves both forms)
#   lib/                    libsockets.dll.a (the DLL's import library), libsockets.a (the
#                           static library)
#   lib/cmake/sockets/      find_package(sockets): the DLL by default, the static library
#                           with SOCKETS_USE_STATIC_LIBS
#   lib/pkgconfig/          sockets.pc
# Included by a top-level shared Windows build that installs. The static library and its
# CMake targets come from a static build's install of its development component, named by
# SOCKETS_PACKAGE_STATIC_PREFIX (cmake/packaging_static.cmake), as for the Debian
# packages: scripts/build-windows-zip makes both builds and the ZIP.
include(${CMAKE_CURRENT_LIST_DIR}/packaging_static.cmake)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the sockets authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Every component in the one archive.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
