# The terminal renderer of the shell's interface (no display needed).
add_library(kovra_ui_terminal STATIC ${CMAKE_CURRENT_LIST_DIR}/TerminalUi.cpp)
target_include_directories(kovra_ui_terminal PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_ui_terminal PUBLIC kovra_ui kovra_platform PRIVATE PkgConfig::GLIB)
kovra_warnings(kovra_ui_terminal)
