# The X11 clipboard against the test desktop's X server, with xclip as the other application.
if(TARGET kovra_clipboard)
  add_executable(kovra_clipboard_integration_tests
    ${CMAKE_CURRENT_LIST_DIR}/clipboard/X11ClipboardTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard/TestSelectionOwner.cpp)
  target_link_libraries(kovra_clipboard_integration_tests PRIVATE kovra_clipboard PkgConfig::KOVRA_X11_CLIPBOARD
    PkgConfig::GLIB GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_clipboard_integration_tests)
  # The CLIPBOARD selection is one per X server: these tests must not run alongside each other.
  gtest_discover_tests(kovra_clipboard_integration_tests TEST_PREFIX "integration.clipboard." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration TIMEOUT 120 RESOURCE_LOCK x11_clipboard)
endif()
