# The GTK 3 renderer: tray item, notifications, alerts, the pairing and setup windows.
pkg_check_modules(KOVRA_GTK_UI REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 libnotify)
add_library(kovra_ui_gtk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkAlert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkNotifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkPairingWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkSetupWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkStatusItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/GtkUi.cpp)
target_include_directories(kovra_ui_gtk PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_ui_gtk PUBLIC kovra_ui kovra_platform RemoteAgentCore PRIVATE PkgConfig::KOVRA_GTK_UI)
kovra_warnings(kovra_ui_gtk)
