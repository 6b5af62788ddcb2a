# Headless Chromium (Debian's chromium, driven by playwright-core from tests/e2e/chromium) as the
# viewer of a real webrtcbin session on 127.0.0.1. It fails, not skips, when the browser or the
# Node packages are missing: scripts/install-deps provides both.
if(TARGET kovra_session_gst AND TARGET kovra_media_audio)
  add_executable(kovra_chromium_interop_test ${CMAKE_CURRENT_LIST_DIR}/chromium/ChromiumInteropTest.cpp)
  target_compile_definitions(kovra_chromium_interop_test PRIVATE
                             KOVRA_CHROMIUM_VIEWER_DIR="${CMAKE_CURRENT_LIST_DIR}/chromium")
  target_link_libraries(kovra_chromium_interop_test PRIVATE kovra_session_gst kovra_media_audio kovra_platform
                        GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_chromium_interop_test)
  add_test(NAME e2e.chromium.interop COMMAND kovra_chromium_interop_test)
  set_tests_properties(e2e.chromium.interop PROPERTIES LABELS e2e TIMEOUT 240 RUN_SERIAL TRUE)
endif()
