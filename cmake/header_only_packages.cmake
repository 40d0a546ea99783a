# header_only_packages.cmake: the third-party header-only libraries that
# cfgsnap-fleet uses, taken from Debian's packages (libasio-dev,
# libcli11-dev, nlohmann-json3-dev), each as an imported INTERFACE target.
#
# cfgsnap_header_only_package(<target> HEADER <file> ENTRIES <name>...)
#   finds <file> in the host's include directories and makes <target>, whose
#   include directory is a directory in the build tree holding symbolic
#   links to just the listed entries (files or directories) beside <file>.
#   So a cross build sees those headers and never the rest of the host's
#   /usr/include. Fails the configuration when the header is missing.

function(cfgsnap_header_only_package target)
  cmake_parse_arguments(arg "" "HEADER" "ENTRIES" ${ARGN})
  string(MAKE_C_IDENTIFIER "CFGSNAP_${target}_INCLUDE_DIR" cache_name)
  # The host's headers, also when cross-building: these libraries are the
  # same source for every target.
  find_path(${cache_name} ${arg_HEADER} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${cache_name})
    message(FATAL_ERROR "${arg_HEADER} not found: install the Debian package that holds it")
  endif()
  string(MAKE_C_IDENTIFIER "${target}" dir_name)
  set(dir ${CMAKE_BINARY_DIR}/header_only/${dir_name})
  file(MAKE_DIRECTORY ${dir})
  foreach(entry IN LISTS arg_ENTRIES)
    if(NOT EXISTS ${${cache_name}}/${entry})
      message(FATAL_ERROR "${${cache_name}}/${entry} not found")
    endif()
    file(CREATE_LINK ${${cache_name}}/${entry} ${dir}/${entry} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()

cfgsnap_header_only_package(cfgsnap::asio HEADER asio.hpp ENTRIES asio.hpp asio)
# Standalone Asio, without the parts the standard has replaced.
target_compile_definitions(cfgsnap::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later; Asio's Windows sockets need Winsock 2 and its
  # Microsoft extensions.
  target_compile_definitions(cfgsnap::asio INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(cfgsnap::asio INTERFACE ws2_32 mswsock)
else()
  # Asio's POSIX implementation uses pthreads (its internal mutexes).
  find_package(Threads REQUIRED)
  target_link_libraries(cfgsnap::asio INTERFACE Threads::Threads)
endif()
cfgsnap_header_only_package(cfgsnap::cli11 HEADER CLI/CLI.hpp ENTRIES CLI)
cfgsnap_header_only_package(cfgsnap::nlohmann_json HEADER nlohmann/json.hpp ENTRIES nlohmann)
