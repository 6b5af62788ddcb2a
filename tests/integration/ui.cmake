# The GTK renderer on the test desktop (scripts/with-test-desktop): the tray menu read over
# D-Bus from a stand-in StatusNotifier watcher, notifications seen by a bus monitor, alerts,
# and screenshots of the pairing and setup windows (saved under <build>/artifacts).
if(TARGET kovra_ui_gtk)
  if(NOT TARGET PkgConfig::KOVRA_GTK_UI_TEST)
    pkg_check_modules(KOVRA_GTK_UI_TEST REQUIRED IMPORTED_TARGET gtk+-3.0)
  endif()
  add_executable(kovra_ui_integration_tests
    ${CMAKE_CURRENT_LIST_DIR}/ui/GtkUiDesktopTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui/StandInWatcher.cpp)
  target_link_libraries(kovra_ui_integration_tests PRIVATE kovra_ui_gtk kovra_agent kovra_platform
                        PkgConfig::KOVRA_GTK_UI_TEST GTest::gtest GTest::gtest_main)
  target_compile_definitions(kovra_ui_integration_tests PRIVATE
                             KOVRA_TEST_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
  kovra_warnings(kovra_ui_integration_tests)
  # Windows on the shared desktop and the session bus's watcher name: one suite at a time.
  gtest_discover_tests(kovra_ui_integration_tests TEST_PREFIX "integration.ui." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120 RESOURCE_LOCK x11_desktop)
endif()
