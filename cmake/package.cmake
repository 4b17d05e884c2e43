# The Debian package (scripts/package makes it with cpack from a built
# tree): both programs in /usr/bin, the desktop entry, the icons, the manual
# pages; its dependencies from the shared libraries the programs link.
# scripts/package gives the version the built companion reports.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glowdeck-companion)
set(CPACK_PACKAGE_VENDOR "Glowdeck")
set(CPACK_PACKAGE_CONTACT "Glowdeck <support@glowdeck.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Glowdeck desk display companion and desktop shell")
# The long description, below the summary line; cpack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tallymeter-display drives a Glowdeck, a small desk display that shows how
much of their AI coding assistants' usage allowance a user has spent: it
reads usage from tallymeter-cli, sends frames to the display over a USB
serial cable or Wi-Fi, and serves the local Control Center API.

GlowdeckControlCenter, the desktop shell, keeps the companion running as a
per-user systemd service and shows its Control Center in a window with a
tray menu; it opens glowdeck: theme links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon runs as a systemd user unit; the shell's tray needs a
# StatusNotifier host on some desktops.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://glowdeck.example")
set(CPACK_STRIP_FILES ON)
# Folders the package shares with the system are not its own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
