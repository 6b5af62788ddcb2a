# kovra-agent, kovra-rendezvous and kovra-viewer as they ship, on the test desktop: pairing, a
# whole session and how sessions end. WebRTC sessions take both cores: run alone.
if(TARGET kovra_e2e_harness)
  pkg_check_modules(KOVRA_E2E_SESSION REQUIRED IMPORTED_TARGET libpng x11)
  file(GLOB KOVRA_E2E_SESSION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/session/*.cpp)
  add_executable(kovra_e2e_session_tests ${KOVRA_E2E_SESSION_SOURCES}
                 ${CMAKE_CURRENT_LIST_DIR}/../integration/ui/StandInWatcher.cpp)
  target_include_directories(kovra_e2e_session_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../integration/ui)
  target_link_libraries(kovra_e2e_session_tests PRIVATE kovra_e2e_harness PkgConfig::KOVRA_E2E_SESSION
                        GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_e2e_session_tests)
  gtest_discover_tests(kovra_e2e_session_tests TEST_PREFIX "e2e.session." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS e2e TIMEOUT 300 RUN_SERIAL TRUE)
endif()
