# The app switcher on the real desktop: X11 windows under openbox (scripts/with-test-desktop),
# .desktop files in private XDG folders, GIO launching and icons.
if(TARGET kovra_apps)
  pkg_check_modules(KOVRA_APPS_TEST_DESKTOP REQUIRED IMPORTED_TARGET xcb glib-2.0 gdk-pixbuf-2.0)

  add_executable(kovra_apps_test_window ${CMAKE_CURRENT_LIST_DIR}/apps/TestWindowClient.cpp)
  target_link_libraries(kovra_apps_test_window PRIVATE PkgConfig::KOVRA_APPS_TEST_DESKTOP)
  kovra_warnings(kovra_apps_test_window)

  add_executable(kovra_apps_integration_tests ${CMAKE_CURRENT_LIST_DIR}/apps/AppSwitcherDesktopTest.cpp)
  target_link_libraries(kovra_apps_integration_tests PRIVATE kovra_apps kovra_platform PkgConfig::KOVRA_APPS_TEST_DESKTOP
                        GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(kovra_apps_integration_tests PRIVATE
                             KOVRA_TEST_WINDOW_PROGRAM="$<TARGET_FILE:kovra_apps_test_window>")
  add_dependencies(kovra_apps_integration_tests kovra_apps_test_window)
  kovra_warnings(kovra_apps_integration_tests)
  # Windows on the shared desktop and the active window: one suite at a time.
  gtest_discover_tests(kovra_apps_integration_tests TEST_PREFIX "integration.apps." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120 RESOURCE_LOCK x11_desktop)
endif()
