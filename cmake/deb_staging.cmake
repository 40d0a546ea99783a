# deb_staging.cmake: run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged
# tree of a Debian package, before it is packed, to do what Debian's own
# packaging tools would:
#   - compress the manual pages and the changelog with gzip -9n, as Debian
#     policy asks (12.1, 12.7), with no name or time stamp inside, so that
#     two builds give the same octets;
#   - remove the compiler's .comment and .note sections from the programs,
#     which CPack's strip leaves.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(gzip_program gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
foreach(file IN LISTS pages changelogs)
  execute_process(COMMAND ${gzip_program} -9n "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(file IN LISTS programs)
  execute_process(COMMAND ${CPACK_CFGSNAP_STRIP} --remove-section=.comment --remove-section=.note
                          "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
