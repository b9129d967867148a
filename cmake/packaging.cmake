# Debian packages made with CPack, one per install component:
#   libsockets1     (runtime)      the shared library and its SONAME link
#   libsockets-dev  (development)  headers, static library, libsockets.so, CMake and
#                                  pkg-config files
#   libsockets-tls1 (tls)          the TLS library (its headers, archive, link and CMake
#                                  and pkg-config files are in libsockets-dev)
#   sockets-tools   (tools)        the programs and their manual pages
#   libsockets-doc  (documentation) the HTML reference and the examples (when Doxygen is
#                                  there to build the reference: the docs target)
# Included by a top-level shared build that installs. The static archive and its CMake
# targets come from a static build's install of its development component, named by
# SOCKETS_PACKAGE_STATIC_PREFIX (cmake/packaging_static.cmake): scripts/build-debs makes
# both builds and the packages.
# Only those files are taken from it, so the headers are the shared build's, whose
# export.h serves static and shared users alike (see src/CMakeLists.txt).

set(SOCKETS_PACKAGE_CONTACT "the sockets authors <sockets@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"name <address>\"")
set(SOCKETS_DEB_RELEASE 1)
set(SOCKETS_DEB_VERSION ${PROJECT_VERSION}-${SOCKETS_DEB_RELEASE})

include(${CMAKE_CURRENT_LIST_DIR}/packaging_static.cmake)

set(sockets_package_libs libsockets${PROJECT_VERSION_MAJOR})
set(sockets_package_dev libsockets-dev)
set(sockets_package_tools sockets-tools)
set(sockets_package_tls libsockets-tls${PROJECT_VERSION_MAJOR})
set(sockets_package_doc libsockets-doc)

# What CPack cannot write into a package's control file is finished by scripts/build-debs
# from files in <build>/debian: multi-arch ("<package> <same|foreign>" a line, the
# Multi-Arch field). A library of this project adds its packages with
# sockets_debian_multi_arch. Written anew at each configure.
set(sockets_debian_dir ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${sockets_debian_dir}/multi-arch "")
function(sockets_debian_multi_arch package value)
  file(APPEND ${PROJECT_BINARY_DIR}/debian/multi-arch "${package} ${value}\n")
endfunction()
# The shared library and its development files are the same for every architecture where
# they are co-installed (the files that differ live in the architecture's library
# directory); the reference serves them all.
sockets_debian_multi_arch(${sockets_package_libs} same)
sockets_debian_multi_arch(${sockets_package_dev} same)

set(sockets_package_components runtime development tools)
if(TARGET sockets_tls)
  list(APPEND sockets_package_components tls)
  sockets_debian_multi_arch(${sockets_package_tls} same)
endif()
if(TARGET docs)
  list(APPEND sockets_package_components documentation)
else()
  message(WARNING "Doxygen not found: the Debian packages are made without libsockets-doc.")
endif()

# Each package carries, as Debian requires, /usr/share/doc/<package>/ with the licence in
# Debian's copyright format, the project's changelog (changelog.gz) and the packaging's
# own (changelog.Debian.gz), compressed with gzip -9n. They are installed only with their
# component (EXCLUDE_FROM_ALL): a plain `cmake --install` leaves them out.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

# copyright: the licence's text, each line indented by one space and each empty line
# written " .", under the holder named by its "Copyright (c)" line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE sockets_license)
if(NOT sockets_license MATCHES "Copyright \\(c\\) ([0-9]+) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) <year> <holder>\" line before the text")
endif()
set(sockets_copyright "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
string(STRIP "${CMAKE_MATCH_3}" sockets_license_text)
string(REGEX REPLACE "\n\n" "\n.\n" sockets_license_text "${sockets_license_text}")
string(REGEX REPLACE "\n" "\n " sockets_license_text "${sockets_license_text}")
file(WRITE ${sockets_debian_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${sockets_copyright}\n"
  "License: Expat\n"
  " ${sockets_license_text}\n")

# changelog.Debian: one entry for this version, dated as CHANGELOG.md dates its release.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md sockets_changelog)
if(NOT sockets_changelog MATCHES "## \\[${PROJECT_VERSION}\\] - ([0-9]+-[0-9]+-[0-9]+)")
  message(FATAL_ERROR "CHANGELOG.md: no entry \"## [${PROJECT_VERSION}] - <date>\"")
endif()
execute_process(COMMAND date -u -R -d ${CMAKE_MATCH_1}
  OUTPUT_VARIABLE SOCKETS_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${sockets_debian_dir}/changelog.Debian @ONLY)

find_program(SOCKETS_GZIP gzip REQUIRED)
foreach(pair IN ITEMS "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog.gz"
                      "${sockets_debian_dir}/changelog.Debian|changelog.Debian.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  execute_process(COMMAND ${SOCKETS_GZIP} -9n -c INPUT_FILE ${source}
    OUTPUT_FILE ${sockets_debian_dir}/${compressed} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

foreach(component IN LISTS sockets_package_components)
  if(component STREQUAL "runtime")
    set(package ${sockets_package_libs})
  elseif(component STREQUAL "development")
    set(package ${sockets_package_dev})
  elseif(component STREQUAL "tls")
    set(package ${sockets_package_tls})
  elseif(component STREQUAL "documentation")
    set(package ${sockets_package_doc})
  else()
    set(package ${sockets_package_tools})
  endif()
  install(FILES ${sockets_debian_dir}/copyright ${sockets_debian_dir}/changelog.gz
    ${sockets_debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the sockets authors")
set(CPACK_PACKAGE_CONTACT "${SOCKETS_PACKAGE_CONTACT}")
# Each package has a summary of its own, the first line of its description: an empty
# project summary keeps CPack from putting the project's in front of every one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${sockets_package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SOCKETS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on the system's libraries come from dpkg-shlibdeps, which finds the
# programs' libsockets.so.1 in this build; those between the packages from the components'
# own dependencies, at this exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(sockets_library_dir sockets BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${sockets_library_dir})
if(TARGET sockets_tls)
  get_target_property(sockets_tls_library_dir sockets_tls BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${sockets_tls_library_dir})
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${sockets_package_libs})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# What the library is, in the long description of its runtime and development packages.
set(sockets_package_about "sockets is a small C++20 library of plain blocking sockets for Linux, IPv4
and IPv6: a descriptor value with blocking operations and an owning socket,
connecting by name over every address, dual-stack listeners, datagrams, CR LF
text lines, bounded line input, name resolution, endpoint queries, receive
and send limits, a byte-stream adapter for typed values, standard iostreams
over a socket, and poll, vector I/O and socket pairs.")

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "blocking IPv4 and IPv6 sockets for C++ (shared library)
${sockets_package_about}

This package holds the shared library.")
# A shlibs file for the packages that link with the library, and the trigger that
# refreshes the dynamic linker's cache when it is installed or removed.
# (CPack makes a shlibs entry for every shared library it packages: libsockets1 and
# libsockets-tls1 have one each.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# A symbols file as well: every symbol of the version node SOCKETS_1.0 (the library's
# version script) is there since 1.0.0, so a program that links with the library needs
# libsockets1 of that version or later, whatever symbols it uses. The private node of this
# release (what the TLS library alone calls) is there since this release only; the TLS
# package depends on this very version of libsockets1 as well.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/symbols.in ${sockets_debian_dir}/symbols @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${sockets_debian_dir}/symbols)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${sockets_package_dev})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "blocking IPv4 and IPv6 sockets for C++ (development files)
${sockets_package_about}

This package holds the headers, the static libraries and the files that CMake
(find_package(sockets), and its component tls) and pkg-config (sockets,
sockets-tls) use.")
# A static link of the TLS library needs OpenSSL's development files.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS libssl-dev)

set(CPACK_DEBIAN_TLS_PACKAGE_NAME ${sockets_package_tls})
set(CPACK_DEBIAN_TLS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TLS_DESCRIPTION "TLS for the sockets C++ library (shared library)
The TLS part of the sockets library, over OpenSSL 3: client and server
contexts that verify by default, and a TLS socket made from a connected
socket and the peer's name (SNI and the name checked), through which every
operation of the library works: text lines, buffered line input, the
byte-stream adapter and standard iostreams; the socket's limits bound the
handshake and every wait.

This package holds the shared library; its headers and the files that CMake
(find_package(sockets COMPONENTS tls)) and pkg-config (sockets-tls) use are in
libsockets-dev.")
# Its symbols file, as libsockets1's: every symbol of the node SOCKETS_TLS_1.0 is there
# since 1.0.0.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/symbols-tls.in ${sockets_debian_dir}/tls/symbols
  @ONLY)
set(CPACK_DEBIAN_TLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${sockets_debian_dir}/tls/symbols)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${sockets_package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# (The list's lines keep their leading blank, which makes them verbatim, as long as the
# description does not end with one: CPack strips its last line.)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "console programs of the sockets library
Three small programs built on the sockets C++ library:
 - didovad fetches the page of one web server into a file;
 - echoserve prints the strings that TCP clients send;
 - linefeeder sends the lines typed on the console to a TCP server.
Each has a manual page and answers --help and --version; each speaks TLS
with an option (didovad --tls, echoserve --tls-cert, linefeeder --tls).")

# The reference as the docs target builds it (scripts/build-debs builds it first) and the
# examples with a build of their own against the installed package. Doxygen's copy of
# jQuery gives way to the system's (libjs-jquery), as Debian wants of a packaged page.
if(TARGET docs)
  set(sockets_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${sockets_package_doc})
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${sockets_doc_dir}/html
    COMPONENT documentation EXCLUDE_FROM_ALL PATTERN jquery.js EXCLUDE)
  file(CREATE_LINK ../../../javascript/jquery/jquery.js ${sockets_debian_dir}/jquery.js SYMBOLIC)
  install(FILES ${sockets_debian_dir}/jquery.js DESTINATION ${sockets_doc_dir}/html
    COMPONENT documentation EXCLUDE_FROM_ALL)
  file(GLOB sockets_example_sources ${PROJECT_SOURCE_DIR}/examples/*.cpp)
  install(FILES ${sockets_example_sources}
    DESTINATION ${sockets_doc_dir}/examples COMPONENT documentation EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/examples.cmake
    DESTINATION ${sockets_doc_dir}/examples RENAME CMakeLists.txt
    COMPONENT documentation EXCLUDE_FROM_ALL)
  # The reference registered with doc-base, for the documentation browsers.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/doc-base.in
    ${sockets_debian_dir}/${sockets_package_doc} @ONLY)
  install(FILES ${sockets_debian_dir}/${sockets_package_doc}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base COMPONENT documentation EXCLUDE_FROM_ALL)

  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME ${sockets_package_doc})
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION doc)
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_DEPENDS libjs-jquery)
  set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION "blocking IPv4 and IPv6 sockets for C++ (reference and examples)
sockets is a small C++20 library of plain blocking sockets, IPv4 and IPv6, for
Linux.

This package holds the HTML reference of its public headers and the example
programs, with a CMake project that builds them against libsockets-dev.")
  sockets_debian_multi_arch(${sockets_package_doc} foreign)
endif()

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "shared library")
if(TARGET sockets_tls)
  cpack_add_component(tls DISPLAY_NAME "TLS library" DEPENDS runtime)
  cpack_add_component(development DISPLAY_NAME "development files" DEPENDS runtime tls)
  cpack_add_component(tools DISPLAY_NAME "programs" DEPENDS runtime tls)
else()
  cpack_add_component(development DISPLAY_NAME "development files" DEPENDS runtime)
  cpack_add_component(tools DISPLAY_NAME "programs" DEPENDS runtime)
endif()
if(TARGET docs)
  cpack_add_component(documentation DISPLAY_NAME "reference and examples")
endif()
