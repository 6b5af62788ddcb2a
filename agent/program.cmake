# kovra-agent, the agent process.
if(TARGET kovra_ui_terminal AND TARGET kovra_ui_setup_linux)
  add_executable(kovra-agent ${CMAKE_CURRENT_LIST_DIR}/linux/main.cpp)
  target_link_libraries(kovra-agent PRIVATE kovra_agent_app kovra_ui_terminal kovra_ui_setup_linux
                        kovra_agent_store kovra_signaling kovra_platform PkgConfig::GLIB)
  if(TARGET kovra_ui_gtk)
    target_link_libraries(kovra-agent PRIVATE kovra_ui_gtk)
    target_compile_definitions(kovra-agent PRIVATE KOVRA_HAVE_GTK_UI=1)
  endif()
  kovra_warnings(kovra-agent)

  # The desktop sessions (makeLinuxViewerSessionFactory), when the build has them; looked up
  # once every directory is configured.
  function(kovra_agent_link_sessions)
    if(TARGET kovra_agent_linux_sessions)
      target_link_libraries(kovra-agent PRIVATE kovra_agent_linux_sessions)
      target_compile_definitions(kovra-agent PRIVATE KOVRA_HAVE_LINUX_SESSIONS=1)
    else()
      message(STATUS "kovra-agent: no kovra_agent_linux_sessions; phones that join get no session")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kovra_agent_link_sessions)
endif()
