# The static library in a package made from a shared build (the Debian development package,
# the Windows ZIP): the archive and its CMake targets come from a static build's install of
# its development component, named by SOCKETS_PACKAGE_STATIC_PREFIX. Only those files are
# taken from it, so the headers are the shared build's, whose export.h serves static and
# shared users alike (see src/CMakeLists.txt).
set(SOCKETS_PACKAGE_STATIC_PREFIX "" CACHE PATH
  "Where a static build (same version and CMAKE_INSTALL_PREFIX) installed its development \
component, whose libsockets.a and CMake targets the package then carries too")
if(SOCKETS_PACKAGE_STATIC_PREFIX)
  # Read when the development component is installed, so the static build may be installed
  # after this one is configured.
  install(FILES ${SOCKETS_PACKAGE_STATIC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libsockets.a
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(DIRECTORY ${SOCKETS_PACKAGE_STATIC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/cmake/sockets/
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sockets COMPONENT development
    FILES_MATCHING PATTERN "sockets-static-targets*.cmake")
  if(TARGET sockets_tls)
    install(FILES ${SOCKETS_PACKAGE_STATIC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libsockets-tls.a
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    install(DIRECTORY ${SOCKETS_PACKAGE_STATIC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/cmake/sockets/
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sockets COMPONENT development
      FILES_MATCHING PATTERN "sockets-tls-static-targets*.cmake")
  endif()
endif()
