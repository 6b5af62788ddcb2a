# The clipboard bridge on the scriptable pasteboard and the manual queue.
if(TARGET kovra_clipboard)
  add_executable(kovra_clipboard_component_tests ${CMAKE_CURRENT_LIST_DIR}/clipboard/ClipboardBridgeTest.cpp)
  target_link_libraries(kovra_clipboard_component_tests PRIVATE kovra_clipboard GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_clipboard_component_tests)
  gtest_discover_tests(kovra_clipboard_component_tests TEST_PREFIX "component.clipboard." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
