#pragma once

// The few stable C ABI items of libgstwebrtc-1.0 (GStreamer 1.22) this backend needs. Debian
// ships their header only with a development package that drags in a very large dependency
// tree, so they are declared here from the documented API; everything else goes through
// signals and properties by name.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

extern "C" {

typedef enum {
    GST_WEBRTC_SDP_TYPE_OFFER = 1,
    GST_WEBRTC_SDP_TYPE_PRANSWER = 2,
    GST_WEBRTC_SDP_TYPE_ANSWER = 3,
    GST_WEBRTC_SDP_TYPE_ROLLBACK = 4,
} GstWebRTCSDPType;

typedef enum {
    GST_WEBRTC_ICE_CONNECTION_STATE_NEW = 0,
    GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING = 1,
    GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED = 2,
    GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED = 3,
    GST_WEBRTC_ICE_CONNECTION_STATE_FAILED = 4,
    GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED = 5,
    GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED = 6,
} GstWebRTCICEConnectionState;

// The property reads 0 before the SCTP association exists.
typedef enum {
    GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING = 1,
    GST_WEBRTC_DATA_CHANNEL_STATE_OPEN = 2,
    GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING = 3,
    GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED = 4,
} GstWebRTCDataChannelState;

typedef enum {
    GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE = 0,
    GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE = 1,
    GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY = 2,
    GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY = 3,
    GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV = 4,
} GstWebRTCRTPTransceiverDirection;

typedef enum {
    GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW = 0,
    GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED = 1,
    GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED = 2,
    GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING = 3,
    GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED = 4,
} GstWebRTCDTLSTransportState;

typedef struct _GstWebRTCSessionDescription {
    GstWebRTCSDPType type;
    GstSDPMessage* sdp;
} GstWebRTCSessionDescription;

// Takes ownership of `sdp`.
GstWebRTCSessionDescription* gst_webrtc_session_description_new(GstWebRTCSDPType type, GstSDPMessage* sdp);
void gst_webrtc_session_description_free(GstWebRTCSessionDescription* desc);
GType gst_webrtc_session_description_get_type(void);

// Since 1.22: the send operations that say why a message was refused (for example one larger
// than the peer's announced maximum message size).
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
gboolean gst_webrtc_data_channel_send_string_full(GstWebRTCDataChannel* channel, const gchar* str, GError** error);
gboolean gst_webrtc_data_channel_send_data_full(GstWebRTCDataChannel* channel, GBytes* data, GError** error);

}  // extern "C"
