# The setup window's logic on the manual main queue.
if(TARGET kovra_ui)
  add_executable(kovra_ui_component_tests ${CMAKE_CURRENT_LIST_DIR}/ui/SetupControllerTest.cpp)
  target_link_libraries(kovra_ui_component_tests PRIVATE kovra_ui kovra_platform GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_ui_component_tests)
  gtest_discover_tests(kovra_ui_component_tests TEST_PREFIX "component.ui." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
