// Starts the real kovra-rendezvous on 127.0.0.1 and talks to it over WebSockets with libsoup.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "platform/linux/GlibMainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestFolder.h"

using namespace Kovra;
using namespace std::chrono_literals;
using nlohmann::json;
using Kovra::Testing::RendezvousProcess;
using Kovra::Testing::TestFolder;

namespace {

// Waits are for events; the limit only keeps a broken server from hanging the suite.
constexpr auto eventLimit = 20s;

// One WebSocket client with an inbox of received texts.
class Client {
public:
    // Connects before returning: the queue is run until the handshake callback sets socket_ or
    // failed_, or until eventLimit passes. A given trust database replaces the session's TLS
    // database for wss URLs.
    Client(GlibMainQueue& queue, const std::string& url, GTlsDatabase* trust = nullptr) : queue_(queue) {
        session_ = soup_session_new();
        if (trust) soup_session_set_tls_database(session_, trust);
        SoupMessage* message = soup_message_new("GET", url.c_str());
        soup_session_websocket_connect_async(session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
                                             &Client::onConnected, this);
        g_object_unref(message);
        queue_.runUntil([this] { return socket_ || failed_; }, eventLimit);
        EXPECT_TRUE(socket_) << "no WebSocket to " << url;
        // Without a socket the client stays usable but inert: sends are skipped, and waits run to
        // eventLimit and fail.
        if (!socket_) return;
        // Offers reach 240,000 bytes; libsoup's default limit is 128 KiB.
        soup_websocket_connection_set_max_incoming_payload_size(socket_, 1024 * 1024);
        // The handlers get this as their data, so the destructor must disconnect them before the
        // object goes.
        g_signal_connect(socket_, "message", G_CALLBACK(&Client::onMessage), this);
        g_signal_connect(socket_, "closed", G_CALLBACK(&Client::onClosed), this);
    }

    ~Client() {
        if (socket_) {
            // Disconnecting first keeps a close event during teardown from writing into a
            // destroyed Client. Only an open connection is sent a normal close.
            g_signal_handlers_disconnect_by_data(socket_, this);
            if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            }
            g_object_unref(socket_);
        }
        g_object_unref(session_);
    }

    void send(const json& message) { sendText(message.dump()); }
    void sendText(const std::string& text) {
        if (socket_) soup_websocket_connection_send_text(socket_, text.c_str());
    }
    void sendBinary(const std::string& bytes) {
        if (socket_) soup_websocket_connection_send_binary(socket_, bytes.data(), bytes.size());
    }

    std::string nextText() {
        // A close also ends the wait, but texts that came before it are still handed out first. An
        // empty inbox records a failure and yields an empty string.
        queue_.runUntil([this] { return !inbox_.empty() || closed_; }, eventLimit);
        if (inbox_.empty()) {
            ADD_FAILURE() << "nothing arrived";
            return {};
        }
        std::string text = std::move(inbox_.front());
        inbox_.pop_front();
        return text;
    }
    // Parsing with exceptions off means a non-JSON text becomes a discarded value that matches no
    // expected message.
    json next() { return json::parse(nextText(), nullptr, false); }

    // Waits for the close and returns the code the server gave.
    int closeCode() {
        queue_.runUntil([this] { return closed_; }, eventLimit);
        EXPECT_TRUE(closed_);
        // A client that never connected reports 0.
        return socket_ ? soup_websocket_connection_get_close_code(socket_) : 0;
    }

private:
    // Either outcome ends the constructor's wait: socket_ is set on success, and on failure
    // failed_ is set after the GError is reported and freed.
    static void onConnected(GObject* session, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Client*>(data);
        GError* error = nullptr;
        self->socket_ = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
        if (!self->socket_) {
            ADD_FAILURE() << "WebSocket handshake failed: " << error->message;
            g_error_free(error);
            self->failed_ = true;
        }
    }
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
        auto* self = static_cast<Client*>(data);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Only text frames are kept. The payload is copied with its explicit size because GBytes
        // data need not end in a NUL.
        if (type == SOUP_WEBSOCKET_DATA_TEXT) self->inbox_.emplace_back(text ? text : "", size);
    }
    // closed_ is what ends the waits in nextText and closeCode.
    static void onClosed(SoupWebsocketConnection*, gpointer data) { static_cast<Client*>(data)->closed_ = true; }

    GlibMainQueue& queue_;
    SoupSession* session_ = nullptr;
    SoupWebsocketConnection* socket_ = nullptr;
    bool failed_ = false;
    bool closed_ = false;
    std::deque<std::string> inbox_;
};

class RendezvousIntegrationTest : public ::testing::Test {
protected:
    // Answers the challenge by signing authMessage over the role, the key id and the nonce.
    void signInAgent(Client& agent, const KovraKeyPair& keys) {
        const json challenge = agent.next();
        ASSERT_EQ(challenge.value("type", ""), "challenge");
        agent.send({{"type", "auth"},
                    {"key", keys.publicKey()},
                    {"sig", keys.sign(authMessage("agent", keys.id(), challenge.value("nonce", "")))}});
        // This is compared as exact text: with no ICE servers configured, an agent's authed
        // carries nothing but its type.
        ASSERT_EQ(agent.nextText(), R"({"type":"authed"})");
    }
    void signInViewer(Client& viewer, const KovraKeyPair& keys) {
        const json challenge = viewer.next();
        ASSERT_EQ(challenge.value("type", ""), "challenge");
        viewer.send({{"type", "auth"},
                     {"key", keys.publicKey()},
                     {"sig", keys.sign(authMessage("viewer", keys.id(), challenge.value("nonce", "")))}});
        // A viewer's authed also names the device id taken from its key.
        ASSERT_EQ(viewer.next(), (json{{"type", "authed"}, {"device", keys.id()}}));
    }

    GlibMainQueue queue{nullptr};
    KovraKeyPair macKeys = KovraKeyPair::generate();
    KovraKeyPair phoneKeys = KovraKeyPair::generate();
};

TEST_F(RendezvousIntegrationTest, AgentAndViewerSignInAndNegotiateThroughTheServer) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    // An agent names its computer in the query string, and the key it signs in with must match it,
    // as the failed sign-in test shows.
    Client agent(queue, server.url + "/v2/agent?mac=" + macKeys.id());
    ASSERT_NO_FATAL_FAILURE(signInAgent(agent, macKeys));
    // A plain ping text gets a plain pong back, outside the JSON messages.
    agent.sendText("ping");
    EXPECT_EQ(agent.nextText(), "pong");

    Client phone(queue, server.url + "/v2/viewer");
    ASSERT_NO_FATAL_FAILURE(signInViewer(phone, phoneKeys));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    EXPECT_EQ(phone.next(), (json{{"type", "joined"}, {"mac", macKeys.id()}}));
    EXPECT_EQ(agent.next(), (json{{"type", "viewer-joined"}, {"device", phoneKeys.id()}}));

    // The agent's signed offer arrives intact: the phone can check it against the Mac's key.
    const std::string offerSDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB/CD\r\n";
    agent.send({{"type", "offer"},
                {"sdp", offerSDP},
                {"session", "S3ss1on"},
                {"sig", macKeys.sign(offerMessage(macKeys.id(), phoneKeys.id(), "S3ss1on", offerSDP))}});
    const json offer = phone.next();
    EXPECT_EQ(offer.value("type", ""), "offer");
    // The signature is checked over the forwarded session and SDP, so any change made to them on
    // the way would fail it.
    EXPECT_TRUE(verify(macKeys.publicKey(),
                       offerMessage(macKeys.id(), phoneKeys.id(), offer.value("session", ""), offer.value("sdp", "")),
                       offer.value("sig", "")));

    const std::string answerSDP = "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\n";
    phone.send({{"type", "answer"},
                {"sdp", answerSDP},
                {"session", "S3ss1on"},
                {"sig", phoneKeys.sign(answerMessage(macKeys.id(), phoneKeys.id(), "S3ss1on", answerSDP))}});
    const json answer = agent.next();
    EXPECT_EQ(answer.value("type", ""), "answer");
    EXPECT_TRUE(verify(phoneKeys.publicKey(), answerMessage(macKeys.id(), phoneKeys.id(), "S3ss1on", answer.value("sdp", "")),
                       answer.value("sig", "")));

    agent.send({{"type", "ice"}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", nullptr},
                {"sdpMLineIndex", 0}});
    // The ice message is compared as text, with its keys in sorted order and the null sdpMid kept
    // as null.
    EXPECT_EQ(phone.nextText(),
              R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":null,"type":"ice"})");
    phone.send({{"type", "ice"}, {"candidate", "candidate:2 1 udp 1 127.0.0.1 6000 typ host"}, {"sdpMid", "0"},
                {"sdpMLineIndex", 0}});
    EXPECT_EQ(agent.next().value("candidate", ""), "candidate:2 1 udp 1 127.0.0.1 6000 typ host");

    phone.send({{"type", "bye"}, {"reason", "user_left"}});
    // The viewer's bye reaches the agent with its reason.
    EXPECT_EQ(agent.nextText(), R"({"reason":"user_left","type":"bye"})");
}

// Two real instances sharing a redis-server: the computer on one, its phone on the other, then
// the computer's instance dies and the computer signs in on the other.
TEST_F(RendezvousIntegrationTest, TwoInstancesThroughRedisCarryAPhoneToItsComputerAndOutliveOneOfThem) {
    TestFolder folder("kovra-rendezvous-redis");
    Testing::RedisServer redis(folder.path());
    ASSERT_TRUE(redis.start()) << redis.transcript();
    auto first = std::make_unique<RendezvousProcess>("127.0.0.1:0", std::vector<std::string>{"--redis", redis.url()});
    RendezvousProcess second("127.0.0.1:0", {"--redis", redis.url()});
    ASSERT_FALSE(first->url.empty());
    ASSERT_FALSE(second.url.empty());

    auto agent = std::make_unique<Client>(queue, first->url + "/v2/agent?mac=" + macKeys.id());
    ASSERT_NO_FATAL_FAILURE(signInAgent(*agent, macKeys));
    Client phone(queue, second.url + "/v2/viewer");
    ASSERT_NO_FATAL_FAILURE(signInViewer(phone, phoneKeys));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    EXPECT_EQ(phone.next(), (json{{"type", "joined"}, {"mac", macKeys.id()}}));
    EXPECT_EQ(agent->next(), (json{{"type", "viewer-joined"}, {"device", phoneKeys.id()}}));
    // The offer names the phone as its device; the relay forwards it with sig x, which this test
    // never verifies.
    agent->send({{"type", "offer"}, {"sdp", "v=0\r\n"}, {"session", "S1"}, {"sig", "x"}, {"device", phoneKeys.id()}});
    EXPECT_EQ(phone.next().value("session", ""), "S1");
    phone.send({{"type", "answer"}, {"sdp", "v=0\r\n"}, {"session", "S1"}, {"sig", "y"}});
    EXPECT_EQ(agent->next().value("type", ""), "answer");
    agent->send({{"type", "revoke"}, {"device", phoneKeys.id()}});
    EXPECT_EQ(phone.next(), (json{{"type", "bye"}, {"reason", "revoked"}}));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    EXPECT_EQ(phone.next().value("error", ""), "not_allowed");

    // Gone without a word; the computer signs in on the other instance, which reads the
    // revocation from Redis.
    first->process.kill();
    // Waiting for the agent's socket to close confirms the first instance is gone before the
    // computer moves.
    agent->closeCode();
    // The agent is held by unique_ptr so it can be replaced by a connection to the second
    // instance.
    agent = std::make_unique<Client>(queue, second.url + "/v2/agent?mac=" + macKeys.id());
    ASSERT_NO_FATAL_FAILURE(signInAgent(*agent, macKeys));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    EXPECT_EQ(phone.next().value("error", ""), "not_allowed");

    // A newly paired phone of the same computer gets in there.
    KovraKeyPair otherKeys = KovraKeyPair::generate();
    Client other(queue, second.url + "/v2/viewer");
    ASSERT_NO_FATAL_FAILURE(signInViewer(other, otherKeys));
    other.send({{"type", "join"}, {"mac", macKeys.id()}});
    EXPECT_EQ(other.next(), (json{{"type", "joined"}, {"mac", macKeys.id()}}));
    EXPECT_EQ(agent->next(), (json{{"type", "viewer-joined"}, {"device", otherKeys.id()}}));
}

TEST_F(RendezvousIntegrationTest, OversizedAndBinaryFramesAreRefused) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    Client agent(queue, server.url + "/v2/agent?mac=" + macKeys.id());
    ASSERT_NO_FATAL_FAILURE(signInAgent(agent, macKeys));

    // A 240,000-byte SDP fits; 300,000 bytes is refused but the connection stays.
    Client phone(queue, server.url + "/v2/viewer");
    ASSERT_NO_FATAL_FAILURE(signInViewer(phone, phoneKeys));
    phone.send({{"type", "join"}, {"mac", macKeys.id()}});
    // Drains the joined and viewer-joined messages so the next reads see the offer.
    phone.next();
    agent.next();
    const std::string sdp(240'000, 'a');
    agent.send({{"type", "offer"}, {"sdp", sdp}, {"session", "S"}, {"sig", "x"}});
    EXPECT_EQ(phone.next().value("sdp", ""), sdp);

    // 300,000 spaces exceed the message limit but not the transport's limit, so the server answers
    // too_big and keeps the connection open.
    agent.sendText(std::string(300'000, ' '));
    EXPECT_EQ(agent.next().value("error", ""), "too_big");
    // A binary frame is answered binary_frame; the ping that follows shows the connection survived
    // both refusals.
    agent.sendBinary("\x01\x02");
    EXPECT_EQ(agent.next().value("error", ""), "binary_frame");
    agent.sendText("ping");
    EXPECT_EQ(agent.nextText(), "pong");

    // Past the transport's hard limit the connection is closed. The server stops at the frame
    // header; while the client is still writing, a reset can overtake the 1009 close frame.
    phone.sendText(std::string(2 * 1024 * 1024, ' '));
    const int code = phone.closeCode();
    // 0 is accepted for the reset case described above.
    EXPECT_TRUE(code == SOUP_WEBSOCKET_CLOSE_TOO_BIG || code == 0) << code;
    // The agent learns that the viewer left, with reason viewer_left.
    EXPECT_EQ(agent.nextText(), R"({"reason":"viewer_left","type":"bye"})");
}

TEST_F(RendezvousIntegrationTest, FailedSignInIsClosedWithPolicyViolation) {
    RendezvousProcess server;
    ASSERT_FALSE(server.url.empty());
    // This key signs correctly, but the agent URL names the id of macKeys, not of other, so the
    // sign-in fails.
    const KovraKeyPair other = KovraKeyPair::generate();
    Client agent(queue, server.url + "/v2/agent?mac=" + macKeys.id());
    const json challenge = agent.next();
    agent.send({{"type", "auth"},
                {"key", other.publicKey()},
                {"sig", other.sign(authMessage("agent", other.id(), challenge.value("nonce", "")))}});
    EXPECT_EQ(agent.next().value("error", ""), "auth_failed");
    // The error message comes first, then the close with policy violation.
    EXPECT_EQ(agent.closeCode(), SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
}

TEST_F(RendezvousIntegrationTest, WebSocketsOnPathsThatMerelyStartLikeAnEndpointAreClosed) {
    RendezvousProcess server;
    // Paths that only share a prefix with /v2/agent or /v2/viewer still complete the WebSocket
    // handshake and are then closed with policy violation.
    for (const char* path : {"/v2/agentx", "/v2/viewer/x", "/v2/agent/"}) {
        SCOPED_TRACE(path);
        Client client(queue, server.url + path);
        EXPECT_EQ(client.closeCode(), SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
    }
}

TEST_F(RendezvousIntegrationTest, TLSServesSecureWebSockets) {
    TestFolder folder("kovra-rendezvous-tls");
    const std::string certFile = (folder.path() / "cert.pem").string();
    // The certificate and key are written under a temporary folder and passed to the server by
    // path.
    const std::string keyFile = (folder.path() / "key.pem").string();
    std::string certificate, key;
    ASSERT_NO_FATAL_FAILURE(Testing::makeSelfSignedCertificate(certificate, key));
    ASSERT_NO_FATAL_FAILURE(Testing::writeFile(certFile, certificate));
    ASSERT_NO_FATAL_FAILURE(Testing::writeFile(keyFile, key));

    {
        RendezvousProcess server("127.0.0.1:0", {"--tls-cert", certFile, "--tls-key", keyFile});
        // The TLS options switch the reported url to the wss scheme.
        ASSERT_TRUE(server.url.starts_with("wss://127.0.0.1:")) << server.url;
        // The client trusts exactly this certificate and checks the server's identity against it.
        GError* error = nullptr;
        GTlsDatabase* trust = g_tls_file_database_new(certFile.c_str(), &error);
        // The trust database holds only the test certificate. The inner scope ends the client
        // before the database is released.
        ASSERT_TRUE(trust) << (error ? error->message : "");
        {
            Client agent(queue, server.url + "/v2/agent?mac=" + macKeys.id(), trust);
            ASSERT_NO_FATAL_FAILURE(signInAgent(agent, macKeys));
        }
        g_object_unref(trust);
    }
}

// The authed message of a sign-in on either endpoint.
json signInAndTakeAuthed(Client& client, const KovraKeyPair& keys, const std::string& role) {
    const json challenge = client.next();
    EXPECT_EQ(challenge.value("type", ""), "challenge");
    client.send({{"type", "auth"},
                 {"key", keys.publicKey()},
                 {"sig", keys.sign(authMessage(role, keys.id(), challenge.value("nonce", "")))}});
    return client.next();
}

std::string base64HmacSha1(const std::string& key, const std::string& text) {
    // Computes the time-limited TURN credential: HMAC-SHA1 of text under key, base64 encoded.
    // SHA-1's 20-byte digest encodes to 28 characters, which fit in 64 with the NUL that
    // EVP_EncodeBlock adds, and the resize keeps just the 28.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         digest.data(), &length);
    std::string out(64, '\0');
    out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), int(length))));
    return out;
}

TEST_F(RendezvousIntegrationTest, IceServersFromTheCommandLineReachBothEndpoints) {
    TestFolder folder("kovra-rendezvous-turn");
    const std::string secretFile = (folder.path() / "turn-secret").string();
    // The file ends in a newline, and the credential check below uses the secret without it, so
    // only the first line counts.
    ASSERT_NO_FATAL_FAILURE(Testing::writeFile(secretFile, "s3cret+/=\n"));
    RendezvousProcess server("127.0.0.1:0", {"--stun-url", "stun:127.0.0.1:3478", "--turn-url",
                                             "turn:127.0.0.1:3478?transport=udp", "--turn-url",
                                             "turn:127.0.0.1:3478?transport=tcp", "--turn-secret-file", secretFile,
                                             "--turn-ttl", "600"});
    Client agent(queue, server.url + "/v2/agent?mac=" + macKeys.id());
    Client viewer(queue, server.url + "/v2/viewer");
    // Both endpoints get the same ICE servers, each with a credential bound to its own key id.
    struct Endpoint {
        Client& client;
        const KovraKeyPair& keys;
        const char* role;
    };
    for (const Endpoint& endpoint : {Endpoint{agent, macKeys, "agent"}, Endpoint{viewer, phoneKeys, "viewer"}}) {
        SCOPED_TRACE(endpoint.role);
        // now is taken before sign-in, and the window of 5 s either side of now plus the 600 s ttl
        // absorbs the sign-in's delay.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        const json authed = signInAndTakeAuthed(endpoint.client, endpoint.keys, endpoint.role);
        ASSERT_EQ(authed.value("type", ""), "authed") << authed.dump();
        const json& servers = authed["iceServers"];
        // The one --stun-url becomes its own entry, and both --turn-url values share a second
        // entry that carries credentials.
        ASSERT_TRUE(servers.is_array() && servers.size() == 2) << authed.dump();
        EXPECT_EQ(servers[0], (json{{"urls", {"stun:127.0.0.1:3478"}}}));
        EXPECT_EQ(servers[1]["urls"], (json{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));
        // "<expiry>:<key id>", the expiry --turn-ttl after sign-in; the password made with the
        // file's first line.
        const std::string username = servers[1].value("username", "");
        const auto colon = username.find(':');
        ASSERT_NE(colon, std::string::npos) << username;
        EXPECT_EQ(username.substr(colon + 1), endpoint.keys.id());
        // For example, a sign-in at 1,000,000 s with --turn-ttl 600 gives a username starting
        // 1000600: followed by the key id.
        const long long expiry = std::stoll(username.substr(0, colon));
        EXPECT_GE(expiry, now + 600 - 5);
        EXPECT_LE(expiry, now + 600 + 5);
        // The credential must equal base64(HMAC-SHA1(secret, username)), computed here
        // independently.
        EXPECT_EQ(servers[1].value("credential", ""), base64HmacSha1("s3cret+/=", username));
    }
    // The secret never reaches the log.
    EXPECT_EQ(server.process.transcript().find("s3cret"), std::string::npos);
}

TEST_F(RendezvousIntegrationTest, IceServerArgumentsThatCannotWorkAreRefusedAtStart) {
    TestFolder folder("kovra-rendezvous-turn-args");
    const std::string secretFile = (folder.path() / "turn-secret").string();
    const std::string emptyFile = (folder.path() / "empty").string();
    ASSERT_NO_FATAL_FAILURE(Testing::writeFile(secretFile, "s3cret"));
    ASSERT_NO_FATAL_FAILURE(Testing::writeFile(emptyFile, "\n"));
    const std::string turn = "turn:127.0.0.1:3478?transport=udp";
    // Each set leaves ICE servers unusable: TURN without a secret or a URL, an empty or missing
    // secret file, a zero or non-numeric ttl, a non-turn URL for --turn-url, a non-stun or
    // slash-form --stun-url, and a flag with no value.
    const std::vector<std::vector<std::string>> refused = {
        {"--turn-url", turn},
        {"--turn-secret-file", secretFile},
        {"--turn-url", turn, "--turn-secret-file", emptyFile},
        {"--turn-url", turn, "--turn-secret-file", (folder.path() / "missing").string()},
        {"--turn-url", turn, "--turn-secret-file", secretFile, "--turn-ttl", "0"},
        {"--turn-url", turn, "--turn-secret-file", secretFile, "--turn-ttl", "1h"},
        {"--turn-url", "stun:127.0.0.1:3478", "--turn-secret-file", secretFile},
        {"--stun-url", "turn:127.0.0.1:3478"},
        {"--stun-url", "stun://127.0.0.1:3478"},
        {"--stun-url"},
    };
    for (const auto& extra : refused) {
        std::vector<std::string> argv{Testing::rendezvousBinary(), "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The binary is started directly so its exit status can be read: each run must stop with
        // status 2, and the arguments and transcript are printed on failure.
        Testing::ChildProcess process(argv);
        // The 20 s wait only bounds a process that fails to exit.
        const auto status = process.wait(20s);
        std::string line;
        for (const auto& argument : extra) line += argument + " ";
        EXPECT_EQ(status, std::optional<int>(2)) << line << process.transcript();
    }
}

}  // namespace
