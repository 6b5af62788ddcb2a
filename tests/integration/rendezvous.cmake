# The real kovra-rendezvous on 127.0.0.1, driven by libsoup WebSocket clients.
if(TARGET kovra-rendezvous AND TARGET kovra_platform)
  file(GLOB KOVRA_RENDEZVOUS_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/rendezvous/*.cpp)
  add_executable(kovra_rendezvous_integration_tests ${KOVRA_RENDEZVOUS_INTEGRATION_SOURCES})
  target_compile_definitions(kovra_rendezvous_integration_tests PRIVATE
                             KOVRA_RENDEZVOUS_BINARY="$<TARGET_FILE:kovra-rendezvous>")
  target_link_libraries(kovra_rendezvous_integration_tests PRIVATE kovra_signaling kovra_platform RemoteAgentCore
                        PkgConfig::SOUP PkgConfig::GLIB OpenSSL::Crypto GTest::gtest GTest::gtest_main)
  add_dependencies(kovra_rendezvous_integration_tests kovra-rendezvous)
  kovra_warnings(kovra_rendezvous_integration_tests)
  gtest_discover_tests(kovra_rendezvous_integration_tests TEST_PREFIX "integration.rendezvous." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120)
endif()
