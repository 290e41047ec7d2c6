# The Debian package, dovrel-desktop_<version>_amd64.deb, made by CPack's DEB generator from the install
# rules (scripts/package --deb): the program in /usr/bin, its web-process extension in
# /usr/lib/dovrel-desktop/webext, the desktop entry and the icons. What only a system-wide install carries
# is the component "deb", left out of a plain `cmake --install` (the self-update tarball): the udev rule for
# USB printers, reloaded by the maintainer scripts, and the copyright and changelog under /usr/share/doc.
# An installed package is updated by apt, never by itself: a build with an update key makes no package
# (cmake/deb_check.cmake).

install(FILES packaging/70-dovrel-usb-printers.rules DESTINATION lib/udev/rules.d COMPONENT deb EXCLUDE_FROM_ALL)

configure_file(packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.gz
  COMMAND sh -c "gzip -9nc changelog > changelog.gz"
  DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/deb
  VERBATIM)
add_custom_target(dovrel_deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.gz)
install(FILES packaging/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz
  DESTINATION share/doc/dovrel-desktop COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrel-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Dovrel)
set(CPACK_PACKAGE_CONTACT "Dovrel <desktop@dovrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dovrel service in its own windows, with card reader and printers")
# The extended description; CPack puts the summary before it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Dovrel desktop app shows the Dovrel service's site in native windows and
gives its pages a small native interface: windows, downloads, notifications,
the tray and an encrypted offline copy of the member's data.
.
Paired with the service as a workstation, the computer reads Belgian eID
cards over PC/SC and prints the service's print jobs on USB printers or
through a CUPS queue.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Cards are read through pcscd; print queues are reached through `lp`.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, cups-client")
# GNOME hosts no tray of its own: the AppIndicator extension gives it one.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package holding both components: the plain install and "deb".
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_DOVREL_UPDATE_PUBKEY "${DOVREL_UPDATE_PUBKEY}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/deb_check.cmake)
include(CPack)
