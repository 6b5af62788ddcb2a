# The screen pipeline at 1080p: capture, encode, send, decode; CPU, latencies and memory beside
# a plain GStreamer reference. Runs on the test desktop (scripts/bench).
if(TARGET kovra_session_gst AND TARGET kovra_session_media)
  set(KOVRA_SESSION_HARNESS ${PROJECT_SOURCE_DIR}/tests/integration/session)
  add_executable(kovra_pipeline_bench
    pipeline/PipelineBench.cpp
    ${KOVRA_SESSION_HARNESS}/TestAnswerer.cpp
  )
  target_include_directories(kovra_pipeline_bench PRIVATE ${KOVRA_SESSION_HARNESS})
  target_link_libraries(kovra_pipeline_bench PRIVATE kovra_session_gst kovra_session_media kovra_media_capture kovra_platform
                        PkgConfig::KOVRA_X11_CAPTURE)
  kovra_warnings(kovra_pipeline_bench)
endif()
