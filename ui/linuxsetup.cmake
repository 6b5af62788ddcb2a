# The setup window's platform side on an X11 desktop, and the autostart entry it writes.
add_library(kovra_ui_autostart STATIC ${CMAKE_CURRENT_LIST_DIR}/AutostartEntry.cpp)
target_include_directories(kovra_ui_autostart PUBLIC ${PROJECT_SOURCE_DIR})
kovra_warnings(kovra_ui_autostart)

if(TARGET kovra_media_capture AND TARGET kovra_input)
  add_library(kovra_ui_setup_linux STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/LinuxSetupPlatform.cpp)
  target_include_directories(kovra_ui_setup_linux PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kovra_ui_setup_linux PUBLIC kovra_ui kovra_ui_autostart
                        PRIVATE kovra_agent_store kovra_media_capture kovra_input RemoteAgentCore)
  kovra_warnings(kovra_ui_setup_linux)
endif()
