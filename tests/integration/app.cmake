# The real kovra-agent process with the terminal interface against the real kovra-rendezvous, on
# the test desktop (X display, session bus, secret service): sign-in, single instance, quitting.
if(TARGET kovra-agent AND TARGET kovra-rendezvous)
  add_executable(kovra_app_integration_tests ${CMAKE_CURRENT_LIST_DIR}/app/AgentProcessTest.cpp)
  target_compile_definitions(kovra_app_integration_tests PRIVATE
                             KOVRA_AGENT_BINARY="$<TARGET_FILE:kovra-agent>"
                             KOVRA_RENDEZVOUS_BINARY="$<TARGET_FILE:kovra-rendezvous>")
  target_include_directories(kovra_app_integration_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kovra_app_integration_tests PRIVATE kovra_platform PkgConfig::GLIB
                        GTest::gtest GTest::gtest_main)
  add_dependencies(kovra_app_integration_tests kovra-agent kovra-rendezvous)
  kovra_warnings(kovra_app_integration_tests)
  # One application id on the session bus: the agent processes of these tests run one at a time.
  gtest_discover_tests(kovra_app_integration_tests TEST_PREFIX "integration.app." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 120 RESOURCE_LOCK kovra_agent_bus)
endif()

# GTK's X error handling next to ours, in the order the agent sets them up.
pkg_check_modules(KOVRA_GTK3_PROBE IMPORTED_TARGET gtk+-3.0)
if(KOVRA_GTK3_PROBE_FOUND AND TARGET kovra_x11_errors)
  add_executable(kovra_app_gtk_errors_tests ${CMAKE_CURRENT_LIST_DIR}/app/GtkErrorRoutingTest.cpp)
  target_link_libraries(kovra_app_gtk_errors_tests PRIVATE kovra_x11_errors PkgConfig::KOVRA_GTK3_PROBE
                        GTest::gtest GTest::gtest_main)
  if(NOT TARGET PkgConfig::KOVRA_X11_PROBE)
    pkg_check_modules(KOVRA_X11_PROBE REQUIRED IMPORTED_TARGET x11)
  endif()
  target_link_libraries(kovra_app_gtk_errors_tests PRIVATE PkgConfig::KOVRA_X11_PROBE)
  kovra_warnings(kovra_app_gtk_errors_tests)
  gtest_discover_tests(kovra_app_gtk_errors_tests TEST_PREFIX "integration.app." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 60)
endif()
