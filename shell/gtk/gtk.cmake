# The GTK 3 + WebKitGTK layer of the shell and the program. Its tests need
# an X server, a window manager and a session bus: scripts/headless-session
# starts them for the one test program and the end-to-end script.
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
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
  set(gui_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()

add_executable(gd_shell_gui_test gtk/shell_gui_test.cpp)
target_include_directories(gd_shell_gui_test PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
target_link_libraries(gd_shell_gui_test PRIVATE gd_shell_gtk gd_fakes GTest::gtest_main)
target_compile_options(gd_shell_gui_test PRIVATE ${GLOWDECK_WARNINGS})
add_test(NAME ShellGui COMMAND ${headless} $<TARGET_FILE:gd_shell_gui_test>
  --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/ShellGui.xml)
set_tests_properties(ShellGui PROPERTIES TIMEOUT 240 LABELS gui ENVIRONMENT "${gui_env}")

# As a user runs it: the shell beside this build's tallymeter-display with
# its daemon running, in a home of its own.
if(TARGET tallymeter-display AND TARGET fake_tallymeter_cli)
  add_test(NAME ShellAsUser
    COMMAND ${headless} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/as_user_test.sh
      $<TARGET_FILE:GlowdeckControlCenter> $<TARGET_FILE:tallymeter-display> $<TARGET_FILE:fake_tallymeter_cli>)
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
