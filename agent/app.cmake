# The process shell: start-up, the setup window rule and the one stored preference.
add_library(kovra_agent_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AgentApplication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UserDefaults.cpp)
target_include_directories(kovra_agent_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_agent_app PUBLIC kovra_agent kovra_ui kovra_agent_store RemoteAgentCore)
kovra_warnings(kovra_agent_app)
