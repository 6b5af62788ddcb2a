#include "session/linux/GstSenderStats.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace Kovra;

namespace {

// One stream in a get-stats reply: what was sent on it and what the receiver last reported.
struct Stream {
    guint ssrc;
    guint64 packetsSent;
    guint64 bytesSent;
    std::optional<double> fractionLost;  // no receiver report when unset
    double roundTrip = 0.05;
    guint highestSequence = 100;
};

void takeEntry(GstStructure* reply, const std::string& name, GstStructure* entry) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&value, entry);
    gst_structure_take_value(reply, name.c_str(), &value);
}

// A reply shaped like webrtcbin's: one structure per entry, named by its type.
GstStructure* replyOf(const std::vector<Stream>& streams) {
    GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
    takeEntry(reply, "transport-1", gst_structure_new("transport", "bytes-sent", G_TYPE_UINT64, guint64(9), nullptr));
    for (const Stream& s : streams) {
        const std::string id = std::to_string(s.ssrc);
        GstStructure* outbound = gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, s.ssrc, "packets-sent",
                                                   G_TYPE_UINT64, s.packetsSent, "bytes-sent", G_TYPE_UINT64,
                                                   s.bytesSent, nullptr);
        takeEntry(reply, "rtp-outbound-stream-stats_" + id, outbound);
        if (!s.fractionLost) continue;
        GstStructure* source = gst_structure_new("application/x-rtp-source-stats", "rb-exthighestseq", G_TYPE_UINT,
                                                 s.highestSequence, "rb-fractionlost", G_TYPE_UINT,
                                                 guint(*s.fractionLost * 256), nullptr);
        GstStructure* remote = gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, s.ssrc, "fraction-lost",
                                                 G_TYPE_DOUBLE, *s.fractionLost, "round-trip-time", G_TYPE_DOUBLE,
                                                 s.roundTrip, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, source, nullptr);
        gst_structure_free(source);
        takeEntry(reply, "rtp-remote-inbound-stream-stats_" + id, remote);
    }
    return reply;
}

struct GstInit {
    GstInit() { gst_init(nullptr, nullptr); }
} gstInit;

TEST(GstSenderStats, TheMediaStreamsReportIsPickedAndBytesCountBothStreams) {
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        std::optional<guint> mediaSsrc;
        std::optional<double> fractionLost;  // of the picked report; none picked when unset
        std::optional<double> roundTrip;
        guint64 bytesSent;
        guint64 packetsSent;
        // Split by stream: the media one and the retransmissions.
        guint64 mediaPackets;
        guint64 resentPackets;
    };
    const Case cases[] = {
        {"media and retransmission reports, media SSRC known",
         {{.ssrc = 111, .packetsSent = 900, .bytesSent = 900'000, .fractionLost = 0.25, .roundTrip = 0.08},
          {.ssrc = 222, .packetsSent = 50, .bytesSent = 40'000, .fractionLost = 0.5, .roundTrip = 0.3}},
         111u, 0.25, 0.08, 940'000, 950, 900, 50},
        {"the same, listed the other way round",
         {{.ssrc = 222, .packetsSent = 50, .bytesSent = 40'000, .fractionLost = 0.5, .roundTrip = 0.3},
          {.ssrc = 111, .packetsSent = 900, .bytesSent = 900'000, .fractionLost = 0.25, .roundTrip = 0.08}},
         111u, 0.25, 0.08, 940'000, 950, 900, 50},
        {"media SSRC unknown: the stream that sent the most",
         {{.ssrc = 222, .packetsSent = 50, .bytesSent = 40'000, .fractionLost = 0.5, .roundTrip = 0.3},
          {.ssrc = 111, .packetsSent = 900, .bytesSent = 900'000, .fractionLost = 0.25, .roundTrip = 0.08}},
         std::nullopt, 0.25, 0.08, 940'000, 950, 900, 50},
        {"only the retransmission stream was reported on",
         {{.ssrc = 111, .packetsSent = 900, .bytesSent = 900'000},
          {.ssrc = 222, .packetsSent = 50, .bytesSent = 40'000, .fractionLost = 0.5}},
         111u, std::nullopt, std::nullopt, 940'000, 950, 900, 50},
        {"no report yet", {{.ssrc = 111, .packetsSent = 3, .bytesSent = 3'000}}, 111u, std::nullopt, std::nullopt, 3'000, 3, 3, 0},
        {"nothing sent yet", {}, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GstStructure* reply = replyOf(c.streams);
        const GstSenderStats read = readSenderStats(reply, c.mediaSsrc);
        gst_structure_free(reply);
        EXPECT_EQ(read.sender.bytesSent, c.bytesSent);
        EXPECT_EQ(read.watch.packetsSent, c.packetsSent);
        EXPECT_EQ(read.sender.mediaPacketsSent, c.mediaPackets);
        EXPECT_EQ(read.sender.resentPackets, c.resentPackets);
        ASSERT_EQ(read.sender.report.has_value(), c.fractionLost.has_value());
        if (c.fractionLost) {
            EXPECT_DOUBLE_EQ(read.sender.report->fractionLost, *c.fractionLost);
            ASSERT_TRUE(read.sender.report->roundTripSeconds);
            EXPECT_DOUBLE_EQ(*read.sender.report->roundTripSeconds, *c.roundTrip);
        }
        // The watch hears of every report, the retransmission stream's too.
        const bool anyReport = std::any_of(c.streams.begin(), c.streams.end(), [](const Stream& s) { return s.fractionLost.has_value(); });
        EXPECT_EQ(read.watch.reports.has_value(), anyReport);
    }
}

TEST(GstSenderStats, AReportsIdChangesWithTheReportAndOnlyWithIt) {
    auto idOf = [](guint highestSequence, double loss) {
        GstStructure* reply = replyOf({{.ssrc = 111, .packetsSent = 10, .bytesSent = 10'000, .fractionLost = loss,
                                        .highestSequence = highestSequence}});
        const GstSenderStats read = readSenderStats(reply, 111u);
        gst_structure_free(reply);
        return read.sender.report ? read.sender.report->id : std::string("none");
    };
    EXPECT_EQ(idOf(100, 0.0), idOf(100, 0.0));
    EXPECT_NE(idOf(100, 0.0), idOf(101, 0.0));
    EXPECT_NE(idOf(100, 0.0), idOf(100, 0.5));
}

}  // namespace
