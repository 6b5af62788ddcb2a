# The libsoup transport and the signaling client against a WebSocket server on 127.0.0.1.
file(GLOB KOVRA_SIGNALING_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/signaling/*.cpp)
add_executable(kovra_signaling_integration_tests ${KOVRA_SIGNALING_INTEGRATION_SOURCES})
target_link_libraries(kovra_signaling_integration_tests PRIVATE kovra_signaling OpenSSL::Crypto
                      GTest::gtest GTest::gtest_main GTest::gmock)
kovra_warnings(kovra_signaling_integration_tests)
set(KOVRA_SIGNALING_INTEGRATION_ENV "")
if(KOVRA_SANITIZE)
  # The TLS backend is a GIO module loaded with dlopen; GCC 12's leak checker crashes while
  # scanning its thread-local storage unless it leaves __tls_get_addr alone. Leaks are still
  # checked.
  set(KOVRA_SIGNALING_INTEGRATION_ENV "ASAN_OPTIONS=intercept_tls_get_addr=0")
endif()
gtest_discover_tests(kovra_signaling_integration_tests TEST_PREFIX "integration.signaling." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 60 ENVIRONMENT "${KOVRA_SIGNALING_INTEGRATION_ENV}")
