# System audio against a real PulseAudio server (scripts/with-test-desktop provides one).
if(TARGET kovra_media_audio)
  add_executable(kovra_audio_integration_tests ${CMAKE_CURRENT_LIST_DIR}/audio/PulseSystemAudioSourceTest.cpp)
  if(NOT TARGET PkgConfig::KOVRA_PULSE_SIMPLE)
    pkg_check_modules(KOVRA_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  endif()
  target_link_libraries(kovra_audio_integration_tests PRIVATE kovra_media_audio PkgConfig::KOVRA_OPUS
    PkgConfig::KOVRA_PULSE PkgConfig::KOVRA_PULSE_SIMPLE GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_audio_integration_tests)
  gtest_discover_tests(kovra_audio_integration_tests TEST_PREFIX "integration.audio." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration)
endif()
