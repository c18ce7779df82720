# Installation rules and the Debian packages (scripts/package builds them with CPack):
#
#   vxorial            the program and its command-line twin, the udev rule, the desktop entry
#                      and its icon, the README
#   vxorial-demo       the virtual adapter (its two driver libraries, kept out of the library
#                      search path), the demo scenario, the demo firmware images and the launcher
#                      "vxorial (demo)"
#   vxorial-regserver  the reference registration server, which runs on the site's server rather
#                      than on a workstation and needs neither Qt nor the program
#
# Paths are relative to the prefix: /usr in the packages, /usr/local for "cmake --install".
include(GNUInstallDirs)

set(VX_PACKAGE_MAINTAINER "vxorial developers <vxorial@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(vx_doc ${CMAKE_INSTALL_DATADIR}/doc)
set(vx_generated ${CMAKE_BINARY_DIR}/packaging)

# --- vxorial
install(TARGETS vxorial vxorial-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES packaging/vxorial-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vxorial-cli
        COMPONENT program)
install(FILES packaging/70-vxorial-adapter.rules DESTINATION lib/udev/rules.d COMPONENT program)
install(FILES packaging/vxorial.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT program)
install(FILES resources/vxorial.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT program)
install(FILES README.md DESTINATION ${vx_doc}/vxorial COMPONENT program)

# --- vxorial-demo
install(TARGETS vxsim_ftd2xx vxsim_pbusb LIBRARY DESTINATION lib/vxorial/demo COMPONENT demo)
install(PROGRAMS scripts/sim-plug DESTINATION lib/vxorial/demo COMPONENT demo)
install(PROGRAMS packaging/vxorial-demo DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
install(FILES sim/demo.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/vxorial/demo COMPONENT demo)
install(FILES firmware/ZARO-2.10-demo.bin firmware/ZARO-2.11-demo.bin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vxorial/demo/firmware COMPONENT demo)
install(FILES packaging/vxorial-demo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT demo)
install(FILES sim/README.md DESTINATION ${vx_doc}/vxorial-demo COMPONENT demo)

# --- vxorial-regserver
install(TARGETS vxorial-regserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT regserver)
install(FILES server/README.md DESTINATION ${vx_doc}/vxorial-regserver COMPONENT regserver)
install(FILES packaging/vxorial-regserver.service
        DESTINATION ${vx_doc}/vxorial-regserver/examples COMPONENT regserver)

# Manual pages, the copyright file and a changelog for each package, compressed the way Debian
# wants them (gzip -9n: no name, no time stamp). The changelog's date is SOURCE_DATE_EPOCH's
# when set (scripts/package sets it to the last commit's), so packages rebuild byte for byte.
string(TIMESTAMP vx_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(vx_gz_outputs)
function(vx_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  set(vx_gz_outputs ${vx_gz_outputs} ${output} PARENT_SCOPE)
endfunction()

foreach(page vxorial vxorial-cli vxorial-demo vxorial-regserver)
  configure_file(packaging/man/${page}.1 ${vx_generated}/${page}.1 @ONLY)
  vx_gzip(${vx_generated}/${page}.1 ${vx_generated}/${page}.1.gz)
endforeach()

foreach(component program demo regserver)
  if(component STREQUAL "program")
    set(package vxorial)
  else()
    set(package vxorial-${component})
  endif()
  file(WRITE ${vx_generated}/${package}/changelog.in
       "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Version ${PROJECT_VERSION}.\n\n"
       " -- ${VX_PACKAGE_MAINTAINER}  ${vx_changelog_date}\n")
  configure_file(${vx_generated}/${package}/changelog.in ${vx_generated}/${package}/changelog
                 COPYONLY)
  vx_gzip(${vx_generated}/${package}/changelog ${vx_generated}/${package}/changelog.gz)
  install(FILES ${vx_generated}/${package}/changelog.gz packaging/copyright
          DESTINATION ${vx_doc}/${package} COMPONENT ${component})
endforeach()
install(FILES ${vx_generated}/vxorial.1.gz ${vx_generated}/vxorial-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${vx_generated}/vxorial-demo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT demo)
install(FILES ${vx_generated}/vxorial-regserver.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT regserver)
add_custom_target(vx_package_docs ALL DEPENDS ${vx_gz_outputs})

# --- CPack: one .deb per component, named <package>_<version>_<architecture>.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vxorial)
set(CPACK_PACKAGE_VENDOR "vxorial developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program demo regserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on shared libraries come from dpkg-shlibdeps; only what it cannot see is named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME vxorial)
# Qt loads these plugins at run time, unseen by dpkg-shlibdeps: the platform plugin (the window's
# connection to the display) and the SVG plugins that draw the window's pictures and icon.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# Qt's own buttons and dialogs in Russian.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "vxorial-demo")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "configure, check and re-flash Polarbeam Bluetooth tags
vxorial drives the USB adapter RI Darez to find Polarbeam Bluetooth tags,
read and write their settings, run the production check with registration on
the production server, and update their firmware over the air. The package
holds the program, its desktop entry and a udev rule that gives the user at
the seat access to FTDI-based adapters. The adapter's driver library
(libftd2xx.so or libpbusb.so) is not part of it.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME vxorial-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "vxorial (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEMO_DESCRIPTION
    "virtual adapter and tags for trying vxorial without hardware
A model of the USB adapter and of tags in range, as two driver libraries the
program loads by file name, with a demo scenario, demo firmware images and the
launcher vxorial-demo. The libraries live outside the library search
path, so only the launcher uses them: a workstation with this package still
talks to its real adapter when vxorial is started normally.")

set(CPACK_DEBIAN_REGSERVER_PACKAGE_NAME vxorial-regserver)
set(CPACK_DEBIAN_REGSERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_REGSERVER_DESCRIPTION
    "reference production registration server for vxorial
A small HTTP server that stores the registrations vxorial sends during a
production check in an SQLite database or on a PostgreSQL server, and shows
the production on a page (checks per hour and day, operators, open checks, a
search by serial) with a CSV export. An example systemd unit is in the
documentation.")

include(CPack)
