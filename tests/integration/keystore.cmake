# The secret stores against a real Secret Service (scripts/with-test-desktop runs an unlocked
# gnome-keyring on a private session bus) and against a bus without one.
if(TARGET kovra_agent_store)
  file(GLOB KOVRA_KEYSTORE_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/keystore/*.cpp)
  add_executable(kovra_keystore_integration_tests ${KOVRA_KEYSTORE_INTEGRATION_SOURCES})
  target_link_libraries(kovra_keystore_integration_tests PRIVATE kovra_agent_store GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_keystore_integration_tests)
  gtest_discover_tests(kovra_keystore_integration_tests TEST_PREFIX "integration.keystore." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120)
endif()
