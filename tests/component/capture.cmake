# Screen capturer on a scripted screen and a test clock; conversion and cursor drawing.
if(TARGET kovra_media_capture_fakes)
  file(GLOB KOVRA_CAPTURE_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/capture/*.cpp)
  add_executable(kovra_capture_component_tests ${KOVRA_CAPTURE_COMPONENT_SOURCES})
  target_link_libraries(kovra_capture_component_tests PRIVATE kovra_media_capture_fakes GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_capture_component_tests)
  gtest_discover_tests(kovra_capture_component_tests TEST_PREFIX "component.capture." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component TIMEOUT 120)
endif()
