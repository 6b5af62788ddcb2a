# kovra-viewer against the real kovra-rendezvous on 127.0.0.1, with the computer's side played
# in-process by a PeerSession on webrtcbin. WebRTC sessions take both cores: run alone.
if(TARGET kovra-viewer AND TARGET kovra-rendezvous AND TARGET kovra_session_gst AND TARGET kovra_media_audio)
  pkg_check_modules(KOVRA_VIEWER_TEST_PNG REQUIRED IMPORTED_TARGET libpng)
  file(GLOB KOVRA_VIEWER_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/viewer/*.cpp)
  add_executable(kovra_viewer_integration_tests ${KOVRA_VIEWER_INTEGRATION_SOURCES})
  target_compile_definitions(kovra_viewer_integration_tests PRIVATE
                             KOVRA_RENDEZVOUS_BINARY="$<TARGET_FILE:kovra-rendezvous>"
                             KOVRA_VIEWER_BINARY="$<TARGET_FILE:kovra-viewer>")
  target_link_libraries(kovra_viewer_integration_tests PRIVATE kovra_viewer_lib kovra_session_gst kovra_media_audio
                        kovra_signaling kovra_platform RemoteAgentCore PkgConfig::SOUP PkgConfig::GLIB
                        PkgConfig::KOVRA_VIEWER_TEST_PNG GTest::gtest GTest::gtest_main GTest::gmock)
  add_dependencies(kovra_viewer_integration_tests kovra-viewer kovra-rendezvous)
  kovra_warnings(kovra_viewer_integration_tests)
  gtest_discover_tests(kovra_viewer_integration_tests TEST_PREFIX "integration.viewer." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 180 RUN_SERIAL TRUE)
endif()
