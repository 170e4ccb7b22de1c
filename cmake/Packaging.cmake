# The Debian package: cmake --build build --target package makes
# build/tovak-mobile-server_<version>_amd64.deb.
#
# Layout: the executable in /opt/tovak-mobile-server with, next to it, links to where a
# Debian system keeps such files, so the server still finds its settings file and
# ServerLogs next to itself:
#   TovakMobileServer.INI -> /etc/tovak-mobile-server/TovakMobileServer.INI (a conffile)
#   ServerLogs            -> /var/log/tovak-mobile-server
#   TicketQueue           -> /var/lib/tovak-mobile-server/TicketQueue (the ticket journal)
# The install rules below use paths from the root: package with CPACK_PACKAGING_INSTALL_PREFIX
# "/" (set here), or install by hand with cmake --install build --prefix /.

set(TMS_PACKAGE_NAME tovak-mobile-server)
set(TMS_PACKAGE_MAINTAINER "Tovak Mobile Server maintainers <packages@tovak-mobile-server.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

target_compile_definitions(TovakMobileServer PRIVATE TMS_VERSION="${PROJECT_VERSION}")

set(_tms_opt opt/${TMS_PACKAGE_NAME})
set(_tms_stage ${CMAKE_BINARY_DIR}/package-files)
set(_tms_deploy ${PROJECT_SOURCE_DIR}/deploy)
file(MAKE_DIRECTORY ${_tms_stage})

# The links next to the executable (dangling here; they point into the installed system).
file(CREATE_LINK /etc/${TMS_PACKAGE_NAME}/TovakMobileServer.INI
     ${_tms_stage}/TovakMobileServer.INI SYMBOLIC)
file(CREATE_LINK /var/log/${TMS_PACKAGE_NAME} ${_tms_stage}/ServerLogs SYMBOLIC)
file(CREATE_LINK /var/lib/${TMS_PACKAGE_NAME}/TicketQueue ${_tms_stage}/TicketQueue SYMBOLIC)

# Debian wants the changelog compressed, reproducibly (no name or time stamp inside).
configure_file(${_tms_deploy}/debian/changelog.in ${_tms_stage}/changelog @ONLY)
execute_process(
  COMMAND gzip -9 -n -c ${_tms_stage}/changelog
  OUTPUT_FILE ${_tms_stage}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS TovakMobileServer RUNTIME DESTINATION ${_tms_opt})
# Run by the post-install to make the HTTPS certificate; also by hand to make a new one.
install(PROGRAMS ${_tms_deploy}/make-certificate.sh DESTINATION ${_tms_opt})
install(FILES ${_tms_stage}/TovakMobileServer.INI ${_tms_stage}/ServerLogs
              ${_tms_stage}/TicketQueue
        DESTINATION ${_tms_opt})
install(FILES ${_tms_deploy}/debian/TovakMobileServer.INI DESTINATION etc/${TMS_PACKAGE_NAME})
install(FILES ${_tms_deploy}/tovak-mobile-server.service DESTINATION lib/systemd/system)
# Add-on software for a restaurant PC: /opt is its place, which Debian's own archive
# does not allow; the override says so to lintian.
install(FILES ${_tms_deploy}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${TMS_PACKAGE_NAME})
install(FILES ${_tms_deploy}/debian/copyright ${_tms_stage}/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION usr/share/doc/${TMS_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TMS_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "order-pad server for a restaurant's waiters' app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The waiters' phones talk HTTP to this server, which runs beside the\n\
restaurant's Firebird database: it serves the menu, the open tables and tabs,\n\
stores new orders and prints them as kitchen tickets through CUPS, and prints\n\
the bill of a table. It runs as the systemd service tovak-mobile-server under\n\
its own system user.\n\
.\n\
It installs no database server: the restaurant's Firebird 3 server\n\
(firebird3.0-server), on this machine or another, must already hold the\n\
restaurant's database.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TMS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the binary; besides them the font the layouts are drawn in, the user
# tools of the maintainer scripts, the locale the unit runs with and the CUPS scheduler
# every ticket and bill goes through.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, cups-daemon, fonts-liberation2, locales | locales-all, openssl")
# cups: the backends that reach real printers (usb, socket...), drivers and lpadmin;
# Qt's own texts of the windows (standard buttons, menus) in Portuguese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firebird3.0-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_tms_deploy}/debian/conffiles ${_tms_deploy}/debian/postinst ${_tms_deploy}/debian/prerm
    ${_tms_deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the files above: the package must not pick up anything else installed by the build.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
