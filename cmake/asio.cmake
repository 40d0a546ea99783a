# asio.cmake: the interface target cfgsnap_asio, standalone Asio from
# Debian's libasio-dev (header-only).
#
# A native build finds asio.hpp on the system's include path. The mingw
# cross build must not see the rest of /usr/include, which holds the Linux C
# library's headers: it gets a directory in the build tree that holds only
# links to asio.hpp and asio/.
if(TARGET cfgsnap_asio)
  return()
endif()

add_library(cfgsnap_asio INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(CFGSNAP_HOST_ASIO_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(asio_dir ${CMAKE_BINARY_DIR}/asio-headers)
  file(MAKE_DIRECTORY ${asio_dir})
  foreach(entry asio.hpp asio)
    if(NOT EXISTS ${asio_dir}/${entry})
      file(CREATE_LINK ${CFGSNAP_HOST_ASIO_DIR}/${entry} ${asio_dir}/${entry} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(cfgsnap_asio SYSTEM INTERFACE ${asio_dir})
else()
  find_path(CFGSNAP_ASIO_DIR asio.hpp REQUIRED)
  target_include_directories(cfgsnap_asio SYSTEM INTERFACE ${CFGSNAP_ASIO_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(cfgsnap_asio INTERFACE Threads::Threads)
endif()
target_compile_definitions(cfgsnap_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later; Asio's socket layer needs Winsock and its extensions.
  target_compile_definitions(cfgsnap_asio INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(cfgsnap_asio INTERFACE ws2_32 mswsock)
endif()
