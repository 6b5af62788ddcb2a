# The process shell on fakes and the manual queue; the terminal interface through a pipe on a
# GLib context of its own; the setup platform's files in a temporary folder.
if(TARGET kovra_agent_app AND TARGET kovra_ui_terminal AND TARGET kovra_ui_setup_linux)
  file(GLOB KOVRA_APP_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/app/*.cpp)
  add_executable(kovra_app_component_tests ${KOVRA_APP_COMPONENT_SOURCES})
  target_include_directories(kovra_app_component_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/agent)
  target_link_libraries(kovra_app_component_tests PRIVATE kovra_agent_app kovra_ui_terminal kovra_ui_setup_linux
                        kovra_signaling_fakes PkgConfig::GLIB GTest::gtest GTest::gtest_main)
  kovra_warnings(kovra_app_component_tests)
  gtest_discover_tests(kovra_app_component_tests TEST_PREFIX "component.app." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
