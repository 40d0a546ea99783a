# packaging.cmake: the packages that CPack makes from the installed tree.
#
#   cpack -G DEB   (Linux)    cfgsnap_<version>_<arch>.deb, under /usr:
#                             section net, dependencies from dpkg-shlibdeps,
#                             stripped programs, manual pages and changelog
#                             gzipped; with cfgsnap-fleet, also its
#                             configuration and example inventory in
#                             /etc/cfgsnap (conffiles), its systemd units,
#                             and the maintainer scripts that create the
#                             system user cfgsnap (packaging/debian)
#   cpack -G ZIP   (Windows)  cfgsnap-<version>-win64.zip: the programs, the
#                             README and the copyright file, side by side
#
# What goes in is whatever the install rules install; the package lists no
# file of its own.
set(CPACK_PACKAGE_NAME cfgsnap)
set(CPACK_PACKAGE_VENDOR "Cfgsnap maintainers")
set(CPACK_PACKAGE_CONTACT "Cfgsnap maintainers <cfgsnap@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "make managed network switches copy their configuration to TFTP")
set(CPACK_PACKAGE_DESCRIPTION
    "cfgsnap makes a managed network switch copy its running configuration to a
TFTP server, using nothing but SNMP version 1 over UDP: one SetRequest of the
switch's TFTP group, then a poll of the result object once a second until the
switch says how the copy went. Its output, in a console style or as one log
line per run, and its exit status say exactly what the switch reported, so
that it can back up switches by hand or from cron.
.
The switch needs a read-write SNMP community and a TFTP server that it can
reach and that accepts the upload.")
if(CFGSNAP_BUILD_FLEET)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
cfgsnap-fleet does the same for a whole inventory of switches, many at a
time, and can receive the files itself with its own TFTP server, check that
each arrived whole, and keep them in a git repository, one commit per run.
The package runs it every night as a systemd service, as the system user
cfgsnap, from /etc/cfgsnap/fleet.toml, once its timer is enabled.")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "make managed network switches copy their configuration to TFTP, one or many")
endif()
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tftpd-hpa, snmp")
if(CFGSNAP_BUILD_FLEET)
  # The service's user, made by postinst with adduser; conffiles lists the
  # files in /etc/cfgsnap, which dpkg then keeps as the administrator left
  # them.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake)
set(CPACK_CFGSNAP_STRIP ${CMAKE_STRIP})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)
