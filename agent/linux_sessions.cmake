# The production session factory: a peer session on webrtcbin with X11 capture, PulseAudio
# sound and the X11 input, apps and clipboard backends.
add_library(kovra_agent_linux_sessions STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/LinuxViewerSessions.cpp)
target_include_directories(kovra_agent_linux_sessions PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_agent_linux_sessions
  PUBLIC kovra_session kovra_platform RemoteAgentCore
  PRIVATE kovra_session_gst kovra_session_media kovra_input kovra_apps kovra_clipboard kovra_dictation)
kovra_warnings(kovra_agent_linux_sessions)
