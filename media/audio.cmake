# System audio: PulseAudio monitor capture and the Opus streamer.
if(NOT TARGET PkgConfig::KOVRA_OPUS)
  pkg_check_modules(KOVRA_OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)
endif()
if(NOT TARGET PkgConfig::KOVRA_PULSE)
  pkg_check_modules(KOVRA_PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
endif()

add_library(kovra_media_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AudioStreamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/PulseSystemAudioSource.cpp)
target_include_directories(kovra_media_audio PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kovra_media_audio PUBLIC RemoteAgentCore PRIVATE PkgConfig::KOVRA_OPUS PkgConfig::KOVRA_PULSE)
kovra_warnings(kovra_media_audio)
