# The session's control path on the X11 backend: channel-to-server latencies and typing speed
# (needs a display: scripts/with-test-desktop build/release/bench/kovra_control_bench).
if(TARGET kovra_session_fakes AND TARGET kovra_input)
  add_executable(kovra_control_bench ${CMAKE_CURRENT_LIST_DIR}/control/SessionControlBench.cpp)
  if(NOT TARGET PkgConfig::KOVRA_X11_PROBE)
    pkg_check_modules(KOVRA_X11_PROBE REQUIRED IMPORTED_TARGET x11)
  endif()
  target_include_directories(kovra_control_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/integration/input ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(kovra_control_bench PRIVATE kovra_session_fakes kovra_input kovra_platform
    PkgConfig::KOVRA_X11_PROBE PkgConfig::GLIB)
  kovra_warnings(kovra_control_bench)
endif()
