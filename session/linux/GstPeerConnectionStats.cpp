#include "RemoteAgentCore/Log.h"
#include "session/linux/GstPeerConnectionImpl.h"
#include "session/linux/GstPromiseHandler.h"

#include <utility>

// The peer-silence watch: the stack's statistics, polled on the main queue, tell whether the
// peer still sends receiver reports about our video.

namespace Kovra {

namespace {

// What the peer's latest receiver report about our stream said: the report block fields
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

ReceiverReportWatch::Sample readStats(const GstStructure* stats) {
    struct Acc {
        ReceiverReportWatch::Sample sample;
        std::string reports;
    } acc;
    gst_structure_foreach(
        stats,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            auto& acc = *static_cast<Acc*>(data);
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* entry = gst_value_get_structure(value);
            if (gst_structure_has_name(entry, "outbound-rtp")) {
                guint64 sent = 0;
                if (gst_structure_get_uint64(entry, "packets-sent", &sent)) acc.sample.packetsSent += sent;
            } else if (gst_structure_has_name(entry, "remote-inbound-rtp")) {
                acc.reports.append(reportBlockOf(entry)).append(";");
            }
            return TRUE;
        },
        &acc);
    if (!acc.reports.empty()) acc.sample.reports = std::move(acc.reports);
    return acc.sample;
}

}  // namespace

using Impl = GstPeerConnection::Impl;

void Impl::pollStats() {
    {
        MutexLock lock(mutex);
        if (closed || peerGone) return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    GstPromise* promise = newPromise([weak](GstPromise* promise) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
        const GstStructure* stats = gst_promise_get_reply(promise);
        if (!stats) return;
        auto sample = readStats(stats);
        auto self = weak.lock();
        if (!self) return;
        self->queue.post([weak, sample = std::move(sample)] {
            if (auto impl = weak.lock()) impl->statsArrived(sample);
        });
    });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void Impl::statsArrived(const ReceiverReportWatch::Sample& sample) {
    {
        MutexLock lock(mutex);
        if (closed || peerGone) return;
    }
    if (!watch.observe(queue.now(), sample)) return;
    statsTimer.cancel();
    log("webrtc: no receiver report from the peer while sending; peer gone");
    {
        MutexLock lock(mutex);
        peerGone = true;
    }
    deliverIceState(IceConnectionState::failed);
}

}  // namespace Kovra
