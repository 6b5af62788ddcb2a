#include "session/linux/GstSenderStats.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kovra {

namespace {

// What the peer's latest receiver report about a stream said: the report block fields
// (highest sequence number received, last sender report and delay since it, jitter, losses)
// change with every report while media flows.
std::string reportBlockOf(const GstStructure* remoteInbound) {
    std::string text;
    guint ssrc = 0;
    if (gst_structure_get_uint(remoteInbound, "ssrc", &ssrc)) text = std::to_string(ssrc);
    GstStructure* source = nullptr;
    if (gst_structure_get(remoteInbound, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) && source) {
        gst_structure_foreach(
            source,
            [](GQuark field, const GValue* value, gpointer data) -> gboolean {
                const char* name = g_quark_to_string(field);
                if (!g_str_has_prefix(name, "rb-")) return TRUE;
                gchar* serialized = gst_value_serialize(value);
                static_cast<std::string*>(data)->append(" ").append(name).append("=").append(serialized ? serialized : "");
                g_free(serialized);
                return TRUE;
            },
            &text);
        gst_structure_free(source);
        return text;
    }
    for (const char* field : {"packets-lost", "fraction-lost", "round-trip-time"}) {
        if (const GValue* value = gst_structure_get_value(remoteInbound, field)) {
            gchar* serialized = gst_value_serialize(value);
            text.append(" ").append(field).append("=").append(serialized ? serialized : "");
            g_free(serialized);
        }
    }
    return text;
}

VideoSenderStats::ReceiverReport receiverReportOf(const GstStructure* remoteInbound) {
    VideoSenderStats::ReceiverReport report;
    report.id = reportBlockOf(remoteInbound);
    double lost = 0;
    if (gst_structure_get_double(remoteInbound, "fraction-lost", &lost)) {
        // The report's 8-bit fraction, as a share; some versions hand the raw value.
        report.fractionLost = lost > 1.0 ? lost / 256.0 : std::max(0.0, lost);
    }
    double roundTrip = 0;
    if (gst_structure_get_double(remoteInbound, "round-trip-time", &roundTrip) && roundTrip > 0)
        report.roundTripSeconds = roundTrip;
    return report;
}

// A number field of any numeric type, as the stack's versions differ in the types they use.
std::optional<double> numberOf(const GstStructure* structure, const char* field) {
    const GValue* value = gst_structure_get_value(structure, field);
    if (!value || !g_value_type_transformable(G_VALUE_TYPE(value), G_TYPE_DOUBLE)) return std::nullopt;
    GValue number = G_VALUE_INIT;
    g_value_init(&number, G_TYPE_DOUBLE);
    const bool done = g_value_transform(value, &number);
    const double result = g_value_get_double(&number);
    g_value_unset(&number);
    return done ? std::optional(result) : std::nullopt;
}

// The stack's figures from the latest transport-wide feedback: kept until the next one, and
// absent until the first.
std::optional<VideoSenderStats::Feedback> feedbackOf(const GstStructure* entry) {
    GstStructure* twcc = nullptr;
    if (!gst_structure_get(entry, "gst-twcc-stats", GST_TYPE_STRUCTURE, &twcc, nullptr) || !twcc)
        return std::nullopt;
    std::optional<VideoSenderStats::Feedback> feedback;
    if (const auto received = numberOf(twcc, "bitrate-recv"); received && *received >= 0) {
        gchar* text = gst_structure_to_string(twcc);
        feedback = VideoSenderStats::Feedback{.id = text ? text : "", .receivedBitrate = *received};
        g_free(text);
    }
    gst_structure_free(twcc);
    return feedback;
}

struct Entries {
    std::vector<const GstStructure*> outbound;
    std::vector<const GstStructure*> remoteInbound;
    // The entry with the stack's transport-wide figures (the candidate pair; with bundling
    // there is one).
    const GstStructure* twcc = nullptr;
};

}  // namespace

GstSenderStats readSenderStats(const GstStructure* stats, std::optional<guint> mediaSsrc) {
    Entries entries;
    gst_structure_foreach(
        stats,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            auto& entries = *static_cast<Entries*>(data);
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* entry = gst_value_get_structure(value);
            if (gst_structure_has_name(entry, "outbound-rtp")) entries.outbound.push_back(entry);
            if (gst_structure_has_name(entry, "remote-inbound-rtp")) entries.remoteInbound.push_back(entry);
            if (!entries.twcc && gst_structure_has_field(entry, "gst-twcc-stats")) entries.twcc = entry;
            return TRUE;
        },
        &entries);

    GstSenderStats result;
    std::optional<guint> busiest;
    guint64 mostPackets = 0;
    // Packets per stream, split into media and retransmissions once the media stream is known.
    std::vector<std::pair<guint, guint64>> packetsByStream;
    for (const GstStructure* entry : entries.outbound) {
        guint64 packets = 0, bytes = 0;
        const bool counted = gst_structure_get_uint64(entry, "packets-sent", &packets);
        if (counted) result.watch.packetsSent += packets;
        if (gst_structure_get_uint64(entry, "bytes-sent", &bytes)) result.sender.bytesSent += bytes;
        guint ssrc = 0;
        if (!gst_structure_get_uint(entry, "ssrc", &ssrc)) continue;
        if (counted) packetsByStream.emplace_back(ssrc, packets);
        if (!busiest || packets > mostPackets) {
            mostPackets = packets;
            busiest = ssrc;
        }
    }
    if (!mediaSsrc) mediaSsrc = busiest;
    for (const auto& [ssrc, packets] : packetsByStream)
        (ssrc == mediaSsrc ? result.sender.mediaPacketsSent : result.sender.resentPackets) += packets;

    std::string reports;
    for (const GstStructure* entry : entries.remoteInbound) {
        reports.append(reportBlockOf(entry)).append(";");
        guint ssrc = 0;
        if (mediaSsrc && gst_structure_get_uint(entry, "ssrc", &ssrc) && ssrc == *mediaSsrc)
            result.sender.report = receiverReportOf(entry);
    }
    if (!reports.empty()) result.watch.reports = std::move(reports);
    if (entries.twcc) result.sender.feedback = feedbackOf(entries.twcc);
    return result;
}

}  // namespace Kovra
