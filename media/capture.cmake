# Screen capture: X11 backend (MIT-SHM, XDamage, XFixes, XRandR) and libyuv conversion.
if(NOT TARGET PkgConfig::KOVRA_X11_CAPTURE)
  pkg_check_modules(KOVRA_X11_CAPTURE REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xrandr)
endif()
find_package(Threads REQUIRED)
# libyuv ships no pkg-config file.
find_library(KOVRA_YUV_LIBRARY yuv REQUIRED)
find_path(KOVRA_YUV_INCLUDE libyuv.h REQUIRED)

add_library(kovra_media_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CaptureArea.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CursorOverlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameConverter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreenCapturer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/X11ScreenSource.cpp)
target_include_directories(kovra_media_capture PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(kovra_media_capture SYSTEM PRIVATE ${KOVRA_YUV_INCLUDE})
target_link_libraries(kovra_media_capture PUBLIC RemoteAgentCore Threads::Threads
                      PRIVATE kovra_x11_errors PkgConfig::KOVRA_X11_CAPTURE ${KOVRA_YUV_LIBRARY})
kovra_warnings(kovra_media_capture)

# The scripted screen for tests of whatever drives a ScreenCapturer.
add_library(kovra_media_capture_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeScreenSource.cpp)
target_link_libraries(kovra_media_capture_fakes PUBLIC kovra_media_capture)
kovra_warnings(kovra_media_capture_fakes)
