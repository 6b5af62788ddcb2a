# The agent controller and the session slot on fakes, the manual queue and the recording transport
# as the server.
if(TARGET kovra_agent)
  file(GLOB KOVRA_AGENT_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/agent/*.cpp)
  add_executable(kovra_agent_component_tests ${KOVRA_AGENT_COMPONENT_SOURCES})
  target_link_libraries(kovra_agent_component_tests PRIVATE kovra_agent kovra_signaling_fakes
                        GTest::gtest GTest::gtest_main GTest::gmock)
  find_program(KOVRA_ZBARIMG zbarimg)
  if(KOVRA_ZBARIMG)
    # Reads the pairing QR code back as a phone camera would.
    target_compile_definitions(kovra_agent_component_tests PRIVATE KOVRA_ZBARIMG="${KOVRA_ZBARIMG}")
  endif()
  kovra_warnings(kovra_agent_component_tests)
  gtest_discover_tests(kovra_agent_component_tests TEST_PREFIX "component.agent." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
