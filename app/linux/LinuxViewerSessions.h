#pragma once

#include "agent/ViewerSession.h"
#include "dictation/DictationPlatform.h"

#include <string>

namespace Kovra {

class GlibMainQueue;

struct LinuxSessionOptions {
    // Host of the STUN server (port 3478); empty for none.
    std::string stunHost;
    // Gather ICE candidates on 127.0.0.1 only: for tests and single-machine setups.
    bool loopbackOnly = false;
    // Follow the link's capacity; off, the video always goes out at the maxima.
    bool adaptVideoRate = true;
    // The speech servers and the clean-up model of dictation.
    DictationPlatform::Settings dictation;
};

// Sessions on this desktop: screen and sound capture, the WebRTC connection, and the control
// side (input, applications, clipboard, dictation). What sessions share for the life of the
// process (the X connections, the clipboard owner, the dictation service) is opened on the
// first session and kept by the returned factory.
ViewerSessionFactory makeLinuxViewerSessionFactory(GlibMainQueue& queue, LinuxSessionOptions options = {});

}  // namespace Kovra
