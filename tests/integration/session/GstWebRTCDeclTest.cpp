/*
 * Checks the enum declarations of GstWebRTCDecl.h against the enums the GStreamer WebRTC library
 * registers with GLib. kDeclared records each declared constant with its type name and spelling.
 * The test creates webrtcbin and calls the five get_type functions so every type is registered. It
 * then looks each value up both by name and by number, reporting mismatches one by one without
 * stopping the loop.
 */
#include "session/linux/GstWebRTCDecl.h"

#include <gtest/gtest.h>

#include <string>

// The enums of session/linux/GstWebRTCDecl.h are written by hand; the library registers the real
// ones with GLib. Every declared value must have the same number and name there.

extern "C" {
// These are declared directly here and called below to register each enum type.
GType gst_webrtc_sdp_type_get_type(void);
GType gst_webrtc_ice_connection_state_get_type(void);
GType gst_webrtc_data_channel_state_get_type(void);
GType gst_webrtc_rtp_transceiver_direction_get_type(void);
GType gst_webrtc_dtls_transport_state_get_type(void);
}

namespace {

struct DeclaredValue {
    const char* type;
    int value;
    const char* name;
};

// Both names are stringized, and the constant itself supplies the number, so the header's
// compile-time value is compared with the registered one.
#define DECLARED(type, name) DeclaredValue{#type, name, #name}

const DeclaredValue kDeclared[] = {
    DECLARED(GstWebRTCSDPType, GST_WEBRTC_SDP_TYPE_OFFER),
    DECLARED(GstWebRTCSDPType, GST_WEBRTC_SDP_TYPE_PRANSWER),
    DECLARED(GstWebRTCSDPType, GST_WEBRTC_SDP_TYPE_ANSWER),
    DECLARED(GstWebRTCSDPType, GST_WEBRTC_SDP_TYPE_ROLLBACK),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_NEW),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_FAILED),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED),
    DECLARED(GstWebRTCICEConnectionState, GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED),
    DECLARED(GstWebRTCDataChannelState, GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING),
    DECLARED(GstWebRTCDataChannelState, GST_WEBRTC_DATA_CHANNEL_STATE_OPEN),
    DECLARED(GstWebRTCDataChannelState, GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING),
    DECLARED(GstWebRTCDataChannelState, GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED),
    DECLARED(GstWebRTCRTPTransceiverDirection, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE),
    DECLARED(GstWebRTCRTPTransceiverDirection, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE),
    DECLARED(GstWebRTCRTPTransceiverDirection, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY),
    DECLARED(GstWebRTCRTPTransceiverDirection, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY),
    DECLARED(GstWebRTCRTPTransceiverDirection, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV),
    DECLARED(GstWebRTCDTLSTransportState, GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW),
    DECLARED(GstWebRTCDTLSTransportState, GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED),
    DECLARED(GstWebRTCDTLSTransportState, GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED),
    DECLARED(GstWebRTCDTLSTransportState, GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING),
    DECLARED(GstWebRTCDTLSTransportState, GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED),
};

#undef DECLARED

TEST(GstWebRTCDecl, EveryDeclaredEnumValueMatchesTheRegisteredOne) {
    gst_init(nullptr, nullptr);
    // Loads the plugin and with it the library the declarations stand for.
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtc, nullptr) << "webrtcbin is not installed";
    gst_object_unref(webrtc);
    // Not every enum is registered by webrtcbin's own class: register them all.
    for (GType type : {gst_webrtc_sdp_type_get_type(), gst_webrtc_ice_connection_state_get_type(),
                       gst_webrtc_data_channel_state_get_type(), gst_webrtc_rtp_transceiver_direction_get_type(),
                       gst_webrtc_dtls_transport_state_get_type()}) {
        // Calling get_type registers the type; the ASSERT stops the test if any result is not an
        // enum.
        ASSERT_TRUE(G_TYPE_IS_ENUM(type));
    }

    for (const DeclaredValue& declared : kDeclared) {
        SCOPED_TRACE(std::string(declared.type) + "::" + declared.name);
        // The type is found by its C name; g_type_from_name returns 0 when nothing of that name is
        // registered, which fails the next ASSERT.
        const GType type = g_type_from_name(declared.type);
        ASSERT_TRUE(G_TYPE_IS_ENUM(type)) << "no enum type of that name is registered";
        // A class reference is needed to look values up; it is released at the end of each
        // iteration.
        auto* enumClass = static_cast<GEnumClass*>(g_type_class_ref(type));
        const GEnumValue* registered = g_enum_get_value_by_name(enumClass, declared.name);
        // ADD_FAILURE rather than ASSERT, so the remaining values are still checked.
        if (!registered) {
            ADD_FAILURE() << "the library has no value of that name";
        } else {
            EXPECT_EQ(registered->value, declared.value);
        }
        // The reverse lookup catches a number that the library gives a different name.
        const GEnumValue* byNumber = g_enum_get_value(enumClass, declared.value);
        if (!byNumber) {
            ADD_FAILURE() << "the library has no value " << declared.value;
        } else {
            EXPECT_STREQ(byNumber->value_name, declared.name);
        }
        g_type_class_unref(enumClass);
    }
}

}  // namespace
