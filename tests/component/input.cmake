# Input: the injector's event sequences on a recording poster, swipe handling on the virtual
# clock, and the X11 backend's pure translations.
if(TARGET kovra_input_fakes)
  file(GLOB KOVRA_INPUT_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/input/*.cpp)
  add_executable(kovra_input_component_tests ${KOVRA_INPUT_COMPONENT_SOURCES})
  target_link_libraries(kovra_input_component_tests PRIVATE kovra_input_fakes kovra_platform
    GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_input_component_tests)
  gtest_discover_tests(kovra_input_component_tests TEST_PREFIX "component.input." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS component)
endif()
