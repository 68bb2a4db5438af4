# Installing veldar: where each file goes under the prefix, the manual pages,
# the shell completion, and the Debian package that CPack makes of the same
# install (cmake --install build --prefix P; cpack -G DEB in the build).
#
#   P/bin/veldar, P/bin/veldar-restore, P/bin/veldar-changer
#   P/lib/veldar/FORMAT.COM                   the programs directory
#   P/share/veldar/RUV001.MSG                 the message file
#   P/share/man/man1, man5                    the manual pages, compressed
#   P/share/bash-completion/completions       completion for the commands
#   P/share/doc/veldar                        README, docs, copyright, changelog
#
# An installed veldar finds FORMAT.COM in ../lib/veldar and the message file
# in ../share/veldar, both from its own directory, so the prefix can be moved
# as a whole. Those two places are the platform's; the checks below keep the
# install directories where it looks.
include(GNUInstallDirs)

set(VELDAR_PROGRAMS_INSTALL_DIR lib/veldar)
set(VELDAR_DATA_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/veldar)
function(veldar_check_install_dir dir expected)
  file(RELATIVE_PATH from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${dir})
  if(NOT from_bin STREQUAL expected)
    message(FATAL_ERROR "${dir} is ${from_bin} from ${CMAKE_INSTALL_BINDIR}; an installed veldar looks in ${expected}")
  endif()
endfunction()
veldar_check_install_dir(${VELDAR_PROGRAMS_INSTALL_DIR} ../lib/veldar)
veldar_check_install_dir(${VELDAR_DATA_INSTALL_DIR} ../share/veldar)

# The version, in one place: the project's. veldar-restore --version, the
# manual pages and the package all show it.
target_compile_definitions(veldar_restore PRIVATE VELDAR_VERSION="${PROJECT_VERSION}")
string(TIMESTAMP VELDAR_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VELDAR_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(VELDAR_PACKAGE_MAINTAINER "veldar developers <veldar@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

install(TARGETS veldar veldar_restore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET veldar_changer)
  install(TARGETS veldar_changer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS veldar_format RUNTIME DESTINATION ${VELDAR_PROGRAMS_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/share/RUV001.MSG DESTINATION ${VELDAR_DATA_INSTALL_DIR})

# Manual pages: man/NAME.SECTION.in with the version and date filled in,
# kept plain in the build (for man -l and the lint) and installed gzipped.
find_program(VELDAR_GZIP gzip REQUIRED)
set(VELDAR_MAN_PAGES veldar.1 veldar-restore.1 FORMAT.COM.1 veldar-machine.5)
if(TARGET veldar_changer)
  list(APPEND VELDAR_MAN_PAGES veldar-changer.1)
endif()
set(VELDAR_MAN_BUILT)
foreach(page ${VELDAR_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${VELDAR_GZIP} -9nfk ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}")
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND VELDAR_MAN_BUILT ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(veldar_man_pages ALL DEPENDS ${VELDAR_MAN_BUILT})

install(FILES ${CMAKE_SOURCE_DIR}/share/completions/veldar ${CMAKE_SOURCE_DIR}/share/completions/veldar-restore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(TARGET veldar_changer)
  install(FILES ${CMAKE_SOURCE_DIR}/share/completions/veldar-changer
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# Documents, with the copyright and a changelog where a Debian package keeps
# them.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${VELDAR_GZIP} -9nfk ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(veldar_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB VELDAR_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${VELDAR_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELDAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# veldar-restore mount and umount go through fusermount3.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "backup command that writes archive sets onto diskettes or a fixed disk
veldar copies files from a source directory, with /S the whole tree below
it, onto a series of diskettes or into the VELDAR directory of a fixed disk,
as an archive set that holds the files' bytes, attributes, times and
extended attributes. It backs up only changed files, or those written after
a time or date, appends to an existing set, keeps a log and formats blank
diskettes on the way.
.
veldar-restore lists, verifies, restores and mounts the sets veldar writes,
and veldar-changer answers their diskette prompts for unattended runs. Drive
letters and diskette drives are host directories, as the machine profile
(veldar-machine(5)) describes.")
include(CPack)
