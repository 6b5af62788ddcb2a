# Identity key and paired-device persistence: the key store and the secret stores behind it.
if(NOT TARGET PkgConfig::KOVRA_LIBSECRET)
  pkg_check_modules(KOVRA_LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
endif()

add_library(kovra_agent_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FileIO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileSecretStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeychainKeyStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/LibsecretSecretStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/SystemSecretStore.cpp)
target_include_directories(kovra_agent_store PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_agent_store PUBLIC RemoteAgentCore PRIVATE PkgConfig::KOVRA_LIBSECRET PkgConfig::GLIB)
kovra_warnings(kovra_agent_store)
