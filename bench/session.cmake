# Loopback viewer sessions on the real webrtcbin backend: start-up times, CPU and memory.
if(TARGET kovra_session_gst)
  set(KOVRA_SESSION_HARNESS ${PROJECT_SOURCE_DIR}/tests/integration/session)
  add_executable(kovra_session_bench
    session/SessionLoopbackBench.cpp
    ${KOVRA_SESSION_HARNESS}/SyntheticCapturer.cpp
    ${KOVRA_SESSION_HARNESS}/TestAnswerer.cpp
  )
  target_include_directories(kovra_session_bench PRIVATE ${KOVRA_SESSION_HARNESS})
  target_link_libraries(kovra_session_bench PRIVATE kovra_session_gst kovra_platform)
  kovra_warnings(kovra_session_bench)
endif()
