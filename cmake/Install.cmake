# What `cmake --install` and the Debian package (CPack, scripts/package.sh) hold: the two commands
# in bin/, stripped; their man pages, gzipped, in share/man/man1/; bash completion for both in
# share/bash-completion/completions/; the copyright file and the changelog in share/doc/tallyvet/.
#
# Included before the module directories: the strip default below must run before their install
# rules (each directory's rules run where add_subdirectory was called).

# `cmake --install` strips the binaries itself (as `--strip` would): the built binaries carry
# 60-odd MB of debug information that an installed copy has no use for. Off keeps it.
option(TALLYVET_INSTALL_STRIP "Strip the binaries on install" ON)
if(TALLYVET_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP TRUE)\nendif()")
endif()

# The changelog's latest entry is the version being built: a new project() version needs its entry.
file(STRINGS "${PROJECT_SOURCE_DIR}/docs/debian/changelog" latest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT latest MATCHES "^tallyvet \\(${version_pattern}\\) ")
  message(FATAL_ERROR "docs/debian/changelog starts with \"${latest}\", not an entry for "
                      "tallyvet (${PROJECT_VERSION}): add one")
endif()

find_program(TALLYVET_GZIP gzip REQUIRED)
set(docs "${PROJECT_SOURCE_DIR}/docs")
set(packaged "${PROJECT_BINARY_DIR}/packaged")
set(gzipped "")
# gzip -9n: the strongest compression and no name or time stamp, as Debian packages expect.
foreach(entry IN ITEMS "man/tallyvet.1" "man/tallyvet-report.1" "debian/changelog")
  get_filename_component(name "${entry}" NAME)
  add_custom_command(
    OUTPUT "${packaged}/${name}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${packaged}"
    COMMAND ${TALLYVET_GZIP} -9nc "${docs}/${entry}" > "${packaged}/${name}.gz"
    DEPENDS "${docs}/${entry}"
    COMMENT "Compressing ${entry}")
  list(APPEND gzipped "${packaged}/${name}.gz")
endforeach()
add_custom_target(tallyvet_install_files ALL DEPENDS ${gzipped})

install(FILES "${packaged}/tallyvet.1.gz" "${packaged}/tallyvet-report.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# bash-completion loads a command's completion from the file named after it.
foreach(command IN ITEMS tallyvet tallyvet-report)
  install(FILES "${PROJECT_SOURCE_DIR}/completions/tallyvet"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME "${command}")
endforeach()
install(FILES "${docs}/debian/copyright" "${packaged}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Debian package: tallyvet_<version>_amd64.deb, its library dependencies computed from the
# binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyvet)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(TALLYVET_PACKAGE_MAINTAINER "tallyvet developers <tallyvet@example.org>"
    CACHE STRING "The Maintainer field of the Debian package (as in docs/debian/changelog)")
set(CPACK_PACKAGE_CONTACT "${TALLYVET_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis line; the description below is the extended text under it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "conformance kit for merchant-provider/v1 sandboxes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tallyvet checks a merchant's sandbox implementation of the merchant-provider/v1
contract, over its REST binding or its MCP tool profile: the live contract
check, real refunds and cancellations on the sandbox fixture, idempotency,
replay, conflicts and finality. It writes a sealed JSON report; its companion
tallyvet-report checks the seal and turns the report into JUnit XML, Markdown
or a baseline check for CI.")
include(CPack)
