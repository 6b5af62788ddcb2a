# Input on the X11 backend: command-to-event latencies and typing speed (needs a display:
# scripts/with-test-desktop build/release/bench/kovra_input_bench).
if(TARGET kovra_input)
  add_executable(kovra_input_bench ${CMAKE_CURRENT_LIST_DIR}/InputBench.cpp)
  if(NOT TARGET PkgConfig::KOVRA_X11_PROBE)
    pkg_check_modules(KOVRA_X11_PROBE REQUIRED IMPORTED_TARGET x11)
  endif()
  target_include_directories(kovra_input_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/integration/input ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(kovra_input_bench PRIVATE kovra_input kovra_platform PkgConfig::KOVRA_X11_PROBE PkgConfig::GLIB)
  kovra_warnings(kovra_input_bench)
endif()
