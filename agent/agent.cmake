# The agent controller, the session slot, the status-menu model and the pairing QR code.
if(NOT TARGET PkgConfig::KOVRA_QRENCODE)
  pkg_check_modules(KOVRA_QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
endif()

add_library(kovra_agent STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ComputerName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KovraAgent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QrCode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionSlot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusMenuModel.cpp)
target_include_directories(kovra_agent PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_agent PUBLIC kovra_signaling kovra_platform RemoteAgentCore PRIVATE PkgConfig::KOVRA_QRENCODE)
kovra_warnings(kovra_agent)
