# header_only_packages.cmake: the third-party header-only libraries that
# cfgsnap-fleet uses, taken from Debian's packages (libasio-dev,
# libcli11-dev, nlohmann-json3-dev, libtomlplusplus-dev), each as an
# imported INTERFACE target.
#
# cfgsnap_header_only_package(<target> HEADER <file> ENTRIES <name>...)
#   finds <file> in the host's include directories and makes <target>, whose
#   include directory is a directory in the build tree holding symbolic
#   links to just the listed entries (files or directories) beside <file>.
#   So a cross build sees those headers and never the rest of the host's
#   /usr/include. When the header is missing, no target is made and
#   CFGSNAP_MISSING_HEADERS names it.
#
# cfgsnap-fleet is built when all four are there, and, beside Windows,
# threads and OpenSSL's libcrypto (the received files' SHA-256); its --git
# needs libgit2 as well (CFGSNAP_GIT). Testing needs all of it, so with
# BUILD_TESTING (or CFGSNAP_FLEET=ON) anything missing fails the
# configuration; otherwise the fleet, or its --git, is left out with a
# message, and cfgsnap alone still builds with nothing but a compiler.

function(cfgsnap_header_only_package target)
  cmake_parse_arguments(arg "" "HEADER" "ENTRIES" ${ARGN})
  string(MAKE_C_IDENTIFIER "CFGSNAP_${target}_INCLUDE_DIR" cache_name)
  # The host's headers, also when cross-building: these libraries are the
  # same source for every target.
  find_path(${cache_name} ${arg_HEADER} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${cache_name})
    set(CFGSNAP_MISSING_HEADERS ${CFGSNAP_MISSING_HEADERS} ${arg_HEADER} PARENT_SCOPE)
    return()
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

set(CFGSNAP_MISSING_HEADERS "")
cfgsnap_header_only_package(cfgsnap::asio HEADER asio.hpp ENTRIES asio.hpp asio)
cfgsnap_header_only_package(cfgsnap::cli11 HEADER CLI/CLI.hpp ENTRIES CLI)
cfgsnap_header_only_package(cfgsnap::nlohmann_json HEADER nlohmann/json.hpp ENTRIES nlohmann)
cfgsnap_header_only_package(cfgsnap::tomlplusplus HEADER toml++/toml.h ENTRIES toml++)
set(cfgsnap_fleet_missing ${CFGSNAP_MISSING_HEADERS})
if(NOT WIN32)
  find_package(Threads)
  if(NOT Threads_FOUND)
    list(APPEND cfgsnap_fleet_missing "threads")
  elseif(NOT cfgsnap_fleet_missing)
    # Looked for only when everything else is there: CMake's FindOpenSSL
    # calls pkg-config's commands, which a build that hides pkg-config lacks.
    find_package(OpenSSL COMPONENTS Crypto)
    if(NOT OpenSSL_Crypto_FOUND)
      list(APPEND cfgsnap_fleet_missing "OpenSSL's libcrypto (libssl-dev)")
    endif()
  endif()
endif()
if(cfgsnap_fleet_missing)
  if(BUILD_TESTING OR CFGSNAP_FLEET)
    message(FATAL_ERROR "cfgsnap-fleet needs ${cfgsnap_fleet_missing}: install libasio-dev, "
                        "libcli11-dev, nlohmann-json3-dev, libtomlplusplus-dev and libssl-dev")
  endif()
  message(STATUS "cfgsnap-fleet is not built: ${cfgsnap_fleet_missing} not found")
  set(CFGSNAP_BUILD_FLEET OFF)
  set(CFGSNAP_GIT OFF)
  return()
endif()
set(CFGSNAP_BUILD_FLEET ON)
# Standalone Asio, without the parts the standard has replaced.
target_compile_definitions(cfgsnap::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later; Asio's Windows sockets need Winsock 2 and its
  # Microsoft extensions.
  target_compile_definitions(cfgsnap::asio INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(cfgsnap::asio INTERFACE ws2_32 mswsock)
else()
  # Asio's POSIX implementation uses pthreads (its internal mutexes).
  target_link_libraries(cfgsnap::asio INTERFACE Threads::Threads)
endif()

# libgit2, for cfgsnap-fleet --git, from its pkg-config file.
if(CFGSNAP_GIT)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBGIT2 IMPORTED_TARGET GLOBAL libgit2)
  endif()
  if(NOT LIBGIT2_FOUND)
    if(BUILD_TESTING)
      message(FATAL_ERROR "cfgsnap-fleet --git needs libgit2: install libgit2-dev and pkg-config, "
                          "or configure with -DCFGSNAP_GIT=OFF")
    endif()
    message(STATUS "cfgsnap-fleet is built without --git: libgit2 not found")
    set(CFGSNAP_GIT OFF)
  endif()
endif()
