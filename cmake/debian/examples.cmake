# The examples of the sockets library, each one program, built against the installed
# package (libsockets-dev): cmake -S <this directory> -B <build> && cmake --build <build>
cmake_minimum_required(VERSION 3.25)
project(sockets_examples LANGUAGES CXX)

find_package(sockets 1.0 REQUIRED)

file(GLOB examples CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
foreach(source IN LISTS examples)
  get_filename_component(example ${source} NAME_WE)
  add_executable(${example} ${source})
  target_link_libraries(${example} PRIVATE sockets::sockets)
  target_compile_options(${example} PRIVATE -Wall -Wextra -Wpedantic)
endforeach()
