/*
 * Tests readSenderStats against hand-built GstStructure replies laid out like a webrtcbin
 * get-stats reply. replyOf turns a list of Stream descriptions into a transport entry plus an
 * outbound-rtp entry per stream. A stream whose fractionLost is set also gets a remote-inbound-rtp
 * entry carrying nested source stats. Table-driven cases check which receiver report is taken as
 * the media stream's, that bytes and packets are summed over every stream, and where
 * transport-wide feedback is found. Report and feedback ids must change exactly when their figures
 * do. Each reply is freed before the result is examined.
 */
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
    // The defaults are written into the remote entry only when fractionLost is set.
    double roundTrip = 0.05;
    guint highestSequence = 100;
};

// Moves entry into reply under name: g_value_take_boxed gives the GValue ownership, and
// gst_structure_take_value passes it to reply, so the caller must not free entry afterwards.
void takeEntry(GstStructure* reply, const std::string& name, GstStructure* entry) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&value, entry);
    gst_structure_take_value(reply, name.c_str(), &value);
}

// A reply shaped like webrtcbin's: one structure per entry, named by its type.
GstStructure* replyOf(const std::vector<Stream>& streams) {
    GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
    // The transport's 9 bytes are not expected in the total: the first case wants 940'000, which
    // is 900'000 + 40'000.
    takeEntry(reply, "transport-1", gst_structure_new("transport", "bytes-sent", G_TYPE_UINT64, guint64(9), nullptr));
    for (const Stream& s : streams) {
        const std::string id = std::to_string(s.ssrc);
        GstStructure* outbound = gst_structure_new("outbound-rtp", "ssrc", G_TYPE_UINT, s.ssrc, "packets-sent",
                                                   G_TYPE_UINT64, s.packetsSent, "bytes-sent", G_TYPE_UINT64,
                                                   s.bytesSent, nullptr);
        // The entry name carries the SSRC, for example "rtp-outbound-stream-stats_111".
        takeEntry(reply, "rtp-outbound-stream-stats_" + id, outbound);
        // A stream with no loss figure gets no remote entry, standing for a receiver that has not
        // reported.
        if (!s.fractionLost) continue;
        // The fraction lost is written in units of 1/256, so 0.25 becomes 64 and 0.5 becomes 128;
        // rb-exthighestseq is what the id test varies.
        GstStructure* source = gst_structure_new("application/x-rtp-source-stats", "rb-exthighestseq", G_TYPE_UINT,
                                                 s.highestSequence, "rb-fractionlost", G_TYPE_UINT,
                                                 guint(*s.fractionLost * 256), nullptr);
        GstStructure* remote = gst_structure_new("remote-inbound-rtp", "ssrc", G_TYPE_UINT, s.ssrc, "fraction-lost",
                                                 G_TYPE_DOUBLE, *s.fractionLost, "round-trip-time", G_TYPE_DOUBLE,
                                                 s.roundTrip, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, source, nullptr);
        // gst_structure_new copies the nested structure, so the local one is freed here.
        gst_structure_free(source);
        takeEntry(reply, "rtp-remote-inbound-stream-stats_" + id, remote);
    }
    return reply;
}

struct GstInit {
    // Constructed as a global, so gst_init has run before any test in this file.
    GstInit() { gst_init(nullptr, nullptr); }
} gstInit;

TEST(GstSenderStats, TheMediaStreamsReportIsPickedAndBytesCountBothStreams) {
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        // The SSRC passed as the known media stream, or nullopt to make the reader choose.
        std::optional<guint> mediaSsrc;
        std::optional<double> fractionLost;  // of the picked report; none picked when unset
        std::optional<double> roundTrip;
        guint64 bytesSent;
        guint64 packetsSent;
        // Split by stream: the media one and the retransmissions.
        guint64 mediaPackets;
        guint64 resentPackets;
    };
    // With 111 known as media, its report (0.25, 0.08) wins over 222's in either order. When the
    // SSRC is unknown, the stream with the most packets (900 against 50) is picked. When only 222
    // reported, no report is picked, yet the watch still sees one. Totals are always summed: 950
    // packets split 900 and 50.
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
    // Builds a one-stream reply whose report differs only in highest sequence and loss, and
    // returns "none" when no report is picked.
    auto idOf = [](guint highestSequence, double loss) {
        GstStructure* reply = replyOf({{.ssrc = 111, .packetsSent = 10, .bytesSent = 10'000, .fractionLost = loss,
                                        .highestSequence = highestSequence}});
        const GstSenderStats read = readSenderStats(reply, 111u);
        gst_structure_free(reply);
        return read.sender.report ? read.sender.report->id : std::string("none");
    };
    // Equal inputs give equal ids; changing the sequence alone or the loss alone changes it.
    EXPECT_EQ(idOf(100, 0.0), idOf(100, 0.0));
    EXPECT_NE(idOf(100, 0.0), idOf(101, 0.0));
    EXPECT_NE(idOf(100, 0.0), idOf(100, 0.5));
}

}  // namespace

namespace {

// The stack's transport-wide figures as it keeps them after a feedback.
GstStructure* twccStats(guint bitrateSent, guint bitrateReceived, guint packetsReceived) {
    // Packets sent is packetsReceived + 2 and the loss percentage is 2 / packetsReceived, so
    // changing packetsReceived moves several fields together; avg-delta-of-delta is fixed at -120.
    return gst_structure_new("RTPTWCCStats", "bitrate-sent", G_TYPE_UINT, bitrateSent, "bitrate-recv", G_TYPE_UINT,
                             bitrateReceived, "packets-sent", G_TYPE_UINT, packetsReceived + 2, "packets-recv",
                             G_TYPE_UINT, packetsReceived, "packet-loss-pct", G_TYPE_DOUBLE, 2.0 / packetsReceived,
                             "avg-delta-of-delta", G_TYPE_INT64, gint64(-120), nullptr);
}

// A reply with one video stream and, in the entry named `carrier`, the given figures.
GstStructure* replyWithFeedback(const char* carrier, GstStructure* twcc) {
    // The base stream reports zero loss, so a report exists in every reply.
    GstStructure* reply = replyOf({{.ssrc = 111, .packetsSent = 900, .bytesSent = 900'000, .fractionLost = 0.0}});
    GstStructure* entry = gst_structure_new(carrier, "id", G_TYPE_STRING, "entry", nullptr);
    if (twcc) takeEntry(entry, "gst-twcc-stats", twcc);
    // The carrier entry is named with a "-stats" suffix, for example "transport-stats", and holds
    // the figures under "gst-twcc-stats" when given.
    takeEntry(reply, std::string(carrier) + "-stats", entry);
    return reply;
}

std::optional<VideoSenderStats::Feedback> feedbackIn(GstStructure* reply) {
    const GstSenderStats read = readSenderStats(reply, 111u);
    gst_structure_free(reply);
    return read.sender.feedback;
}

}  // namespace

TEST(GstSenderStats, TheReceivedRateComesFromTheLatestTransportWideFeedback) {
    struct Case {
        const char* name;
        const char* carrier;
        // Each structure here is consumed by replyWithFeedback, so no case frees it.
        GstStructure* twcc;  // taken
        std::optional<double> receivedBitrate;
    };
    // The figures are found under either carrier. A received rate of 0 is still feedback. No
    // figures, or figures without bitrate-recv, give none. A guint64 rate is read as well, giving
    // 3'000'000.
    const Case cases[] = {
        {"figures in the transport entry", "transport", twccStats(2'000'000, 1'850'000, 400), 1'850'000},
        {"figures in the candidate pair", "candidate-pair", twccStats(2'000'000, 1'850'000, 400), 1'850'000},
        {"nothing got through", "transport", twccStats(2'000'000, 0, 1), 0},
        {"no feedback yet", "transport", nullptr, std::nullopt},
        {"figures without a received rate",
         "transport", gst_structure_new("RTPTWCCStats", "bitrate-sent", G_TYPE_UINT, 900u, nullptr), std::nullopt},
        {"a received rate of another type", "transport",
         gst_structure_new("RTPTWCCStats", "bitrate-recv", G_TYPE_UINT64, guint64(3'000'000), nullptr), 3'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto feedback = feedbackIn(replyWithFeedback(c.carrier, c.twcc));
        ASSERT_EQ(feedback.has_value(), c.receivedBitrate.has_value());
        if (!feedback) continue;
        EXPECT_DOUBLE_EQ(feedback->receivedBitrate, *c.receivedBitrate);
        EXPECT_FALSE(feedback->id.empty());
    }
}

TEST(GstSenderStats, AFeedbacksIdChangesWithItsFiguresAndOnlyWithThem) {
    auto idOf = [](guint bitrateReceived, guint packetsReceived) {
        const auto feedback =
            feedbackIn(replyWithFeedback("transport", twccStats(2'000'000, bitrateReceived, packetsReceived)));
        return feedback ? feedback->id : std::string("none");
    };
    EXPECT_EQ(idOf(1'000'000, 300), idOf(1'000'000, 300));
    // The id must move with the packet count and with the received rate alone.
    EXPECT_NE(idOf(1'000'000, 300), idOf(1'000'000, 301));
    EXPECT_NE(idOf(1'000'000, 300), idOf(1'100'000, 300));
}
