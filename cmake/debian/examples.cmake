# The examples of the sockets library, each one program, built against the installed
# package (libsockets-dev): cmake -S <this directory> -B <build> && cmake --build <build>
# The TLS example (https_get) is built when the TLS library is installed too
# (libsockets-tls1).
cmake_minimum_required(VERSION 3.25)
project(sockets_examples LANGUAGES CXX)

find_package(sockets 1.0 REQUIRED OPTIONAL_COMPONENTS tls)

file(GLOB examples CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
foreach(source IN LISTS examples)
  get_filename_component(example ${source} NAME_WE)
  if(example STREQUAL "https_get" AND NOT TARGET sockets::tls)
    continue()
  endif()
  add_executable(${example} ${source})
  target_link_libraries(${example} PRIVATE sockets::sockets)
  if(example STREQUAL "https_get")
    target_link_libraries(${example} PRIVATE sockets::tls)
  endif()
  target_compile_options(${example} PRIVATE -Wall -Wextra -Wpedantic)
endforeach()
