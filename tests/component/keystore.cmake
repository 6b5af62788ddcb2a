# The key store over the fake secret store and the file store, in temporary folders.
if(TARGET kovra_agent_store)
  file(GLOB KOVRA_KEYSTORE_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/keystore/*.cpp)
  add_executable(kovra_keystore_component_tests ${KOVRA_KEYSTORE_COMPONENT_SOURCES})
  target_link_libraries(kovra_keystore_component_tests PRIVATE kovra_agent_store GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_keystore_component_tests)
  gtest_discover_tests(kovra_keystore_component_tests TEST_PREFIX "component.keystore." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
