# The GTK 3 + WebKitGTK layer of the shell and the program. Its tests need
# an X server, a window manager and a session bus: scripts/headless-session
# starts them for the one test program and the end-to-end script.
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
pkg_check_modules(SHELL_KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0 x11)

# The updater's settings. Without an address or a signing key the launch and
# idle checks are off and a user's check says the update could not be
# installed; no key is ever built in by default.
set(GLOWDECK_UPDATE_ENDPOINT "" CACHE STRING "Address of the shell's update manifest (latest-linux.json)")
set(GLOWDECK_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 of the minisign public key file that signs shell updates")
set(GLOWDECK_WEBSITE_HOST "glowdeck.example" CACHE STRING "Host name of the product's web site")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/gtk/update_settings.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/update_settings.cpp @ONLY)

glowdeck_library(gd_shell_gtk
  SOURCES
    gtk/gtk_windows.cpp
    gtk/provider_shortcut.cpp
    gtk/shell_app.cpp
    gtk/shell_updates.cpp
    gtk/tray.cpp
  DEPS
    gd_shell_core
    gd_runtimepaths
    PkgConfig::SHELL_GTK
    PkgConfig::SHELL_KEYBINDER
)
# X11's headers define macros such as Status and None that must not reach
# the next source of a unity batch.
set_target_properties(gd_shell_gtk PROPERTIES UNITY_BUILD OFF)

glowdeck_program(GlowdeckControlCenter
  SOURCES gtk/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/update_settings.cpp
  DEPS gd_shell_gtk)

# The same shell with a signing key made at build time in this build tree
# (update-test.key signs the as-user test's installers) and the test host's
# authority read from the environment: for tests only, never shipped.
set(update_test_settings ${CMAKE_CURRENT_BINARY_DIR}/update_test_settings.cpp)
add_custom_command(
  OUTPUT ${update_test_settings} ${CMAKE_CURRENT_BINARY_DIR}/update-test.key ${CMAKE_CURRENT_BINARY_DIR}/update-test.pub
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/make_update_test_key.sh ${CMAKE_CURRENT_BINARY_DIR} ${update_test_settings}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gtk/make_update_test_key.sh
  COMMENT "Making the test build's update signing key")
glowdeck_program(GlowdeckControlCenterUpdateTest
  SOURCES gtk/main.cpp ${update_test_settings}
  DEPS gd_shell_gtk)
# Our copies of library templates stay ours: WebKit, which is built without
# the sanitizers, must not bind to the instrumented ones of a sanitizer build.
target_link_options(GlowdeckControlCenter PRIVATE -Wl,--exclude-libs,ALL)
target_link_options(GlowdeckControlCenterUpdateTest PRIVATE -Wl,--exclude-libs,ALL)

# Installing puts the companion beside the shell (the shell runs only that
# one) and registers the shell for glowdeck: links. The desktop entry names
# the program where this install puts it: made at install time, from the
# prefix given then (a staging DESTDIR is not part of it).
include(GNUInstallDirs)
install(TARGETS GlowdeckControlCenter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tallymeter-display)
  install(TARGETS tallymeter-display RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Written straight to its place: two installs of one tree to different
# prefixes may run side by side. A direct install (no DESTDIR) also updates
# that folder's handler cache, so the glowdeck: scheme finds the shell.
set(entry_in ${CMAKE_CURRENT_SOURCE_DIR}/gtk/glowdeck-control-center.desktop.in)
install(CODE "
  set(SHELL_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/GlowdeckControlCenter\")
  set(entry_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  message(STATUS \"Installing: \${entry_dir}/glowdeck-control-center.desktop\")
  configure_file(\"${entry_in}\" \"\${entry_dir}/glowdeck-control-center.desktop\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry_dir}/glowdeck-control-center.desktop\")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND \${update_desktop_database} -q \"\${entry_dir}\")
  endif()
")
# The icon in the hicolor theme, at every size built into the program, and
# its drawing for scalable use.
foreach(size IN LISTS icon_sizes)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/glowdeck-control-center-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME glowdeck-control-center.png)
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/glowdeck-control-center.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages made at build time from the programs' own usage texts.
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(man_pages ${man_dir}/GlowdeckControlCenter.1.gz)
set(man_env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0)
add_custom_command(OUTPUT ${man_dir}/GlowdeckControlCenter.1.gz
  COMMAND ${CMAKE_COMMAND} -E env ${man_env} ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:GlowdeckControlCenter> -DARGS=--help
    -DNAME=GlowdeckControlCenter "-DSUMMARY=the Glowdeck Control Center, the Glowdeck's desktop shell"
    -DSEE_ALSO=tallymeter-display -DOUT=${man_dir}/GlowdeckControlCenter.1.gz -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  DEPENDS GlowdeckControlCenter ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Making GlowdeckControlCenter(1)" VERBATIM)
if(TARGET tallymeter-display)
  list(APPEND man_pages ${man_dir}/tallymeter-display.1.gz)
  add_custom_command(OUTPUT ${man_dir}/tallymeter-display.1.gz
    COMMAND ${CMAKE_COMMAND} -E env ${man_env} ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tallymeter-display>
      "-DSUMMARY=the Glowdeck companion runtime and its command line" -DNAME=tallymeter-display
      "-DDESCRIPTION=tallymeter-display drives a Glowdeck desk display: its daemon reads AI usage from tallymeter-cli, sends frames to the display over USB serial or WiFi and serves the local Control Center API on 127.0.0.1:47832. The other commands set a display up, install it as a per-user systemd service, update its firmware and manage its themes. Run without a command, it prints the usage below and exits with status 2."
      -DSEE_ALSO=GlowdeckControlCenter -DOUT=${man_dir}/tallymeter-display.1.gz -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS tallymeter-display ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Making tallymeter-display(1)" VERBATIM)
endif()
add_custom_target(manpages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Tests that need no display: what an installed shell gives the desktop,
# and the as-user tests' own helpers.
if(NOT GLOWDECK_SANITIZE MATCHES "thread")
  add_test(NAME ShellInstall
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/icons)
  set_tests_properties(ShellInstall PROPERTIES TIMEOUT 120)
  if(TARGET tallymeter-display)
    add_test(NAME ShellPackage
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    set_tests_properties(ShellPackage PROPERTIES TIMEOUT 300)
  endif()
  # The as-user tests' window look-ups outlast windows that vanish under them.
  add_test(NAME ShellXWindows COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/x_windows_test.sh)
  set_tests_properties(ShellXWindows PROPERTIES TIMEOUT 60)
endif()

set(headless ${PROJECT_SOURCE_DIR}/scripts/headless-session)
# GTK, GLib and WebKit are not instrumented: under ThreadSanitizer their
# threads and ours cannot be told apart, so that build leaves the GUI tests
# out (the shell's own threads are covered by gd_shell_core_test). Under
# AddressSanitizer the toolkit's own one-time allocations are not leaks of
# ours.
if(GLOWDECK_SANITIZE MATCHES "thread")
  return()
endif()
set(gui_env "")
if(GLOWDECK_SANITIZE MATCHES "address")
  set(gui_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1")
endif()

add_executable(gd_shell_gui_test gtk/shell_gui_test.cpp)
target_include_directories(gd_shell_gui_test PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
target_link_libraries(gd_shell_gui_test PRIVATE gd_shell_gtk gd_fakes GTest::gtest_main)
target_compile_options(gd_shell_gui_test PRIVATE ${GLOWDECK_WARNINGS})
target_compile_definitions(gd_shell_gui_test PRIVATE
  GLOWDECK_DESKTOP_ENTRY_TEMPLATE="${CMAKE_CURRENT_SOURCE_DIR}/gtk/glowdeck-control-center.desktop.in")
target_link_options(gd_shell_gui_test PRIVATE -Wl,--exclude-libs,ALL)
# In a network namespace of its own, as the repair test's runtime listens
# on the fixed default port.
add_test(NAME ShellGui COMMAND unshare -rn sh -c "ip link set lo up && exec \"$@\"" sh
  ${headless} $<TARGET_FILE:gd_shell_gui_test>
  --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/ShellGui.xml)
set(gui_test_env ${gui_env} "GLOWDECK_TEST_FAKE_SYSTEMCTL=${PROJECT_SOURCE_DIR}/testing/fake_shell/fake-systemctl"
  "GLOWDECK_TEST_WEBKIT_DIR=${CMAKE_BINARY_DIR}/test-webkit")
if(TARGET tallymeter-display)
  list(APPEND gui_test_env "GLOWDECK_TEST_RUNTIME=$<TARGET_FILE:tallymeter-display>")
endif()
set_tests_properties(ShellGui PROPERTIES TIMEOUT 240 LABELS gui ENVIRONMENT "${gui_test_env}")

# As a user runs it: the shell beside this build's tallymeter-display in a
# home of its own, with a systemctl double that runs the installed unit.
if(TARGET tallymeter-display AND TARGET fake_tallymeter_cli)
  # In a network namespace of its own: the installed runtime listens on the
  # fixed default port, which another run on the machine may hold.
  add_test(NAME ShellAsUser
    COMMAND unshare -rn sh -c "ip link set lo up && exec \"$@\"" sh
      ${headless} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/as_user_test.sh
      $<TARGET_FILE:GlowdeckControlCenter> $<TARGET_FILE:tallymeter-display> $<TARGET_FILE:fake_tallymeter_cli>
      ${PROJECT_SOURCE_DIR}/testing/fake_shell/fake-systemctl
      ${CMAKE_CURRENT_SOURCE_DIR}/gtk/glowdeck-control-center.desktop.in
      ${CMAKE_CURRENT_SOURCE_DIR}/icons/glowdeck-control-center-256.png)
  set_tests_properties(ShellAsUser PROPERTIES TIMEOUT 300 LABELS gui ENVIRONMENT "${gui_env}")
endif()

# The shortcut and the update run as a user meets them.
if(TARGET tallymeter-display AND TARGET fake_tallymeter_cli AND TARGET release-host AND TARGET shortcut-holder)
  add_test(NAME ShellUpdatesAsUser
    COMMAND ${headless} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/updates_as_user_test.sh
      $<TARGET_FILE:GlowdeckControlCenter> $<TARGET_FILE:GlowdeckControlCenterUpdateTest>
      $<TARGET_FILE:tallymeter-display> $<TARGET_FILE:fake_tallymeter_cli> $<TARGET_FILE:release-host>
      $<TARGET_FILE:shortcut-holder> ${CMAKE_CURRENT_BINARY_DIR}/update-test.key)
  set_tests_properties(ShellUpdatesAsUser PROPERTIES TIMEOUT 300 LABELS gui ENVIRONMENT "${gui_env}")
endif()
