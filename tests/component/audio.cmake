# System audio: the Opus streamer with scripted PCM, decoded again with libopus.
if(TARGET kovra_media_audio)
  add_executable(kovra_audio_component_tests ${CMAKE_CURRENT_LIST_DIR}/audio/AudioStreamerTest.cpp)
  target_link_libraries(kovra_audio_component_tests PRIVATE kovra_media_audio PkgConfig::KOVRA_OPUS
    GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_audio_component_tests)
  gtest_discover_tests(kovra_audio_component_tests TEST_PREFIX "component.audio." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS component)
endif()
