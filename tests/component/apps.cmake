# The app switcher on the scripted desktop and the virtual clock; the EWMH window rules.
if(TARGET kovra_apps)
  file(GLOB KOVRA_APPS_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/apps/*.cpp)
  add_executable(kovra_apps_component_tests ${KOVRA_APPS_COMPONENT_SOURCES})
  target_link_libraries(kovra_apps_component_tests PRIVATE kovra_apps kovra_apps_fakes kovra_platform
                        GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_apps_component_tests)
  gtest_discover_tests(kovra_apps_component_tests TEST_PREFIX "component.apps." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
