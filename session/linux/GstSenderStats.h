#pragma once

#include "session/PeerConnection.h"
#include "session/ReceiverReportWatch.h"

#include <gst/gst.h>

#include <optional>

namespace Kovra {

// One reply of webrtcbin's "get-stats", read for the video sender.
struct GstSenderStats {
    // Every receiver report together, for the peer-silence watch.
    ReceiverReportWatch::Sample watch;
    // For the rate controller: the report about `mediaSsrc` only; with retransmission on the
    // stack also keeps one about the retransmission stream. Without a known media SSRC the
    // report of the stream that sent the most packets is taken. With it the latest transport-wide
    // feedback, where the peer sends any.
    VideoSenderStats sender;
};

GstSenderStats readSenderStats(const GstStructure* stats, std::optional<guint> mediaSsrc);

}  // namespace Kovra
