# The rendezvous relay with fake connections on the manual clock, and its message decoding.
if(TARGET kovra_rendezvous AND TARGET kovra_platform)
  file(GLOB KOVRA_RENDEZVOUS_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/rendezvous/*.cpp)
  add_executable(kovra_rendezvous_component_tests ${KOVRA_RENDEZVOUS_COMPONENT_SOURCES})
  target_link_libraries(kovra_rendezvous_component_tests PRIVATE kovra_rendezvous kovra_platform
                        GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_rendezvous_component_tests)
  gtest_discover_tests(kovra_rendezvous_component_tests TEST_PREFIX "component.rendezvous." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
