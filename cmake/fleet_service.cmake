# fleet_service.cmake: the install rules that make cfgsnap-fleet a service
# on Linux: its configuration file and an example inventory
# (packaging/fleet.toml, packaging/inventory) in /etc/cfgsnap, and its
# systemd units (packaging/systemd) in CFGSNAP_SYSTEMD_UNIT_DIR.
#
# Those places are the Debian package's, whose prefix is /usr (CPack
# installs it under a staging directory, through DESTDIR). Installed under
# any other prefix (`cmake --install --prefix /usr/local`, the default),
# they are PREFIX/etc/cfgsnap and PREFIX/lib/systemd/system, so that such
# an install never writes over the system's /etc. The unit directory is
# systemd's own (pkg-config's systemdsystemunitdir), /lib/systemd/system
# when it cannot be asked. The units name /usr/bin/cfgsnap-fleet and
# /etc/cfgsnap, the package's paths.
if(NOT DEFINED CFGSNAP_SYSTEMD_UNIT_DIR)
  set(unit_dir /lib/systemd/system)
  find_program(CFGSNAP_PKG_CONFIG pkg-config)
  if(CFGSNAP_PKG_CONFIG)
    execute_process(COMMAND ${CFGSNAP_PKG_CONFIG} --variable=systemdsystemunitdir systemd
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND found MATCHES "^/")
      set(unit_dir ${found})
    endif()
  endif()
  set(CFGSNAP_SYSTEMD_UNIT_DIR ${unit_dir} CACHE PATH "Where the systemd units are installed")
endif()

# Decided when installing, as the paths without their leading "/": the
# destinations below are absolute, with DESTDIR (CPack's staging directory)
# still put in front.
set(code [[
  string(REGEX REPLACE "^/+|/+$" "" cfgsnap_prefix "${CMAKE_INSTALL_PREFIX}")
  if(cfgsnap_prefix STREQUAL "usr")
    set(cfgsnap_etc_dir "etc/cfgsnap")
    string(REGEX REPLACE "^/+" "" cfgsnap_unit_dir "@CFGSNAP_SYSTEMD_UNIT_DIR@")
  else()
    set(cfgsnap_etc_dir "${cfgsnap_prefix}/etc/cfgsnap")
    set(cfgsnap_unit_dir "${cfgsnap_prefix}/lib/systemd/system")
  endif()
]])
string(CONFIGURE "${code}" code @ONLY)
install(CODE "${code}")
install(FILES packaging/fleet.toml packaging/inventory DESTINATION "/\${cfgsnap_etc_dir}")
install(FILES packaging/systemd/cfgsnap-fleet.service packaging/systemd/cfgsnap-fleet.timer
        DESTINATION "/\${cfgsnap_unit_dir}")
