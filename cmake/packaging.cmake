# Installation (cmake --install) and the Debian package (cpack).
include(GNUInstallDirs)

# The manual page, written by a program that reads the same option table as
# the help, so that the two cannot drift apart.
add_executable(quorvel_make_man_page tools/make_man_page.cpp)
target_link_libraries(quorvel_make_man_page PRIVATE quorvel_cli)
set(man_page ${CMAKE_BINARY_DIR}/quorvel.1)
add_custom_command(
  OUTPUT ${man_page} ${man_page}.gz
  COMMAND quorvel_make_man_page ${man_page}
  COMMAND gzip -9 -n -k -f ${man_page}
  DEPENDS quorvel_make_man_page
  COMMENT "Writing the manual page"
  VERBATIM)
add_custom_target(quorvel_man_page ALL DEPENDS ${man_page} ${man_page}.gz)

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel)
install(TARGETS quorvel quorvel-operator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS deploy/quorvel-backup DESTINATION ${CMAKE_INSTALL_BINDIR})
# logrotate reads /etc/logrotate.d only, whatever the prefix.
install(FILES deploy/logrotate-quorvel DESTINATION /etc/logrotate.d RENAME quorvel)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md deploy/nginx-quorvel.conf deploy/nginx-quorvel-console.conf DESTINATION ${doc_dir})
# Debian keeps the licence of a package in its documentation folder as "copyright".
install(FILES LICENSE DESTINATION ${doc_dir} RENAME copyright)
install(FILES examples/echo_bot.py examples/echo_bot.mjs examples/llm_client.py
              examples/assistant_bot.py examples/assistant_bot.mjs
        DESTINATION ${doc_dir}/examples)
install(CODE "
  set(quorvel_unit_source [[${CMAKE_SOURCE_DIR}/deploy/quorvel.service]])
  set(quorvel_unit_work [[${CMAKE_BINARY_DIR}/install]])
  set(quorvel_bindir [[${CMAKE_INSTALL_BINDIR}]])")
install(SCRIPT cmake/install_unit.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel Developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "End-to-end encrypted message relay for website chat")
set(CPACK_PACKAGE_DESCRIPTION [[
A single-process relay between the visitors of a website and the website's
backend. Browsers talk to its public WebSocket through the built-in SDK or
chat widget, with a session key agreed on every connection; the backend
talks plain JSON on an internal WebSocket. Includes a sandboxed systemd
unit (not enabled) running as the system user quorvel, a backup command,
a command that adds console operators, log rotation, the manual page,
example nginx sites for the relay and its console, and example backends.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The relay's version is unchanged; the package around it (service user,
# sandbox, backup, log rotation) is new, and an upgrade must install it.
set(CPACK_DEBIAN_PACKAGE_RELEASE 2)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel Developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service's user; quorvel-backup runs sqlite3. Libraries
# the programs link (libargon2-1 among them) are found by shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, sqlite3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
  ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
  ${CMAKE_SOURCE_DIR}/deploy/debian/postrm
  ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
