# Screen capture against real X servers: the shared test desktop (DISPLAY) and private Xvfbs.
if(TARGET kovra_media_capture_fakes)
  file(GLOB KOVRA_CAPTURE_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/capture/*.cpp)
  add_executable(kovra_capture_integration_tests ${KOVRA_CAPTURE_INTEGRATION_SOURCES})
  target_link_libraries(kovra_capture_integration_tests PRIVATE kovra_media_capture_fakes PkgConfig::KOVRA_X11_CAPTURE
                        GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_capture_integration_tests)
  # Tests on the shared desktop draw windows and move the pointer: they must not overlap with
  # other suites doing the same.
  gtest_discover_tests(kovra_capture_integration_tests TEST_PREFIX "integration.capture." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120 RESOURCE_LOCK x11_desktop)

  # The same window test from another IPC namespace, where MIT-SHM cannot attach and capture
  # must fall back to plain GetImage. Skipped where namespaces cannot be made.
  add_test(NAME integration.capture.without_shared_memory
           COMMAND sh -c "unshare --ipc true 2>/dev/null || exit 77; exec unshare --ipc \"$0\" --gtest_filter=X11DesktopCapture.WindowsAppearInTheirColoursAtTheirPlaces"
                   $<TARGET_FILE:kovra_capture_integration_tests>)
  set_tests_properties(integration.capture.without_shared_memory PROPERTIES
                       LABELS integration TIMEOUT 120 RESOURCE_LOCK x11_desktop SKIP_RETURN_CODE 77
                       ENVIRONMENT KOVRA_TEST_OTHER_IPC_NAMESPACE=1)
endif()
