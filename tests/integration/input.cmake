# Input on a real X server with a window manager (scripts/with-test-desktop). The tests move
# the pointer, type into focused windows and switch desktops, so they run alone.
if(TARGET kovra_input)
  add_executable(kovra_input_integration_tests ${CMAKE_CURRENT_LIST_DIR}/input/X11InputTest.cpp)
  if(NOT TARGET PkgConfig::KOVRA_X11_PROBE)
    pkg_check_modules(KOVRA_X11_PROBE REQUIRED IMPORTED_TARGET x11)
  endif()
  target_link_libraries(kovra_input_integration_tests PRIVATE kovra_input kovra_platform PkgConfig::KOVRA_X11_PROBE
    PkgConfig::GLIB GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_input_integration_tests)
  gtest_discover_tests(kovra_input_integration_tests TEST_PREFIX "integration.input." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration RUN_SERIAL TRUE TIMEOUT 120)
endif()
