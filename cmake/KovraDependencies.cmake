# Every system dependency, found once. Targets link the names defined here:
#   OpenSSL::Crypto, ICU::uc, ICU::i18n, nlohmann_json::nlohmann_json, Threads::Threads,
#   Kovra::<name> for the pkg-config modules and libraries below (Kovra::Asio: Boost.Asio/Beast).

find_package(OpenSSL 3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)

if(KOVRA_CORE_ONLY)
  return()
endif()

find_package(PkgConfig REQUIRED)

# kovra_pkg(<name> <module>...): Kovra::<name> for these pkg-config modules.
function(kovra_pkg name)
  pkg_check_modules(KOVRA_PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(Kovra::${name} ALIAS PkgConfig::KOVRA_PKG_${name})
endfunction()

kovra_pkg(GLib glib-2.0 gobject-2.0 gio-2.0)
kovra_pkg(GioUnix gio-unix-2.0)
kovra_pkg(Soup libsoup-3.0)
kovra_pkg(X11 x11)
kovra_pkg(X11Capture xext xdamage xfixes xrandr)
kovra_pkg(X11Input xtst xrandr xkbcommon)
kovra_pkg(XFixes xfixes)
kovra_pkg(Xcb xcb xcb-res)
kovra_pkg(Gtk gtk+-3.0 gdk-pixbuf-2.0)
kovra_pkg(GtkShell ayatana-appindicator3-0.1 libnotify)
kovra_pkg(GStreamer gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-sdp-1.0)
kovra_pkg(Opus opus)
kovra_pkg(Pulse libpulse)
kovra_pkg(PulseSimple libpulse-simple)
kovra_pkg(Secret libsecret-1)
kovra_pkg(QrEncode libqrencode)
kovra_pkg(Png libpng)
kovra_pkg(Hiredis hiredis)

# Boost.Beast and Asio for the rendezvous server's HTTP and WebSocket layer (header-only in 1.81).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
add_library(Kovra::Asio INTERFACE IMPORTED GLOBAL)
target_link_libraries(Kovra::Asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL)
target_compile_definitions(Kovra::Asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

# Programs the build runs: the web viewer's build (Node) and the compiler of its files into the
# server. A missing node stops the configure step in web/CMakeLists.txt, with what to do.
find_program(KOVRA_NODE node)
pkg_get_variable(KOVRA_GLIB_COMPILE_RESOURCES_PATH gio-2.0 glib_compile_resources)
find_program(KOVRA_GLIB_COMPILE_RESOURCES NAMES ${KOVRA_GLIB_COMPILE_RESOURCES_PATH} glib-compile-resources REQUIRED)

# libyuv ships no pkg-config file.
find_library(KOVRA_YUV_LIBRARY yuv REQUIRED)
find_path(KOVRA_YUV_INCLUDE libyuv.h REQUIRED)
add_library(Kovra::Yuv UNKNOWN IMPORTED GLOBAL)
set_target_properties(Kovra::Yuv PROPERTIES IMPORTED_LOCATION ${KOVRA_YUV_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${KOVRA_YUV_INCLUDE})

# webrtcbin's own library ships its headers only in a development package we do not install;
# the few C declarations needed live in session/linux/GstWebRTCDecl.h and the runtime library
# is linked by its soname.
find_library(KOVRA_GSTWEBRTC_LIBRARY NAMES libgstwebrtc-1.0.so.0 gstwebrtc-1.0 REQUIRED)
add_library(Kovra::GstWebRTC UNKNOWN IMPORTED GLOBAL)
set_target_properties(Kovra::GstWebRTC PROPERTIES IMPORTED_LOCATION ${KOVRA_GSTWEBRTC_LIBRARY})
target_link_libraries(Kovra::GstWebRTC INTERFACE Kovra::GStreamer)
