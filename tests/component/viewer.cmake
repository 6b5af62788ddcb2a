# kovra-viewer's parts without a network: the pairing link, the stores, the audio reader and
# the dictation file reader.
if(TARGET kovra_viewer_lib AND TARGET kovra_media_audio)
  add_executable(kovra_viewer_component_tests ${CMAKE_CURRENT_LIST_DIR}/viewer/ViewerPartsTest.cpp)
  target_link_libraries(kovra_viewer_component_tests PRIVATE kovra_viewer_lib kovra_media_audio
    GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_viewer_component_tests)
  gtest_discover_tests(kovra_viewer_component_tests TEST_PREFIX "component.viewer." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS component)
endif()
