// kovra-viewer, the headless phone, against the real kovra-rendezvous on 127.0.0.1. The
// computer's side is played here: a signed-in agent connection scripted with the agent's
// messages, and for joins a PeerSession on webrtcbin fed with pictures of one known colour and
// a tone.
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "media/AudioStreamer.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "session/OpusSessionAudioEncoder.h"
#include "signaling/SignalingClient.h"
#include "signaling/linux/SoupWebSocketTransport.h"
#include "tests/support/session/SyntheticCapturer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/TestFolder.h"
#include "tools/viewer/DictationWav.h"
#include "tools/viewer/FrameImage.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace Kovra;
using namespace std::chrono_literals;
using Kovra::Testing::RendezvousProcess;
using Kovra::Testing::TestFolder;
using Kovra::Testing::ChildProcess;
using Kovra::Testing::Stream;
using Kovra::Testing::SyntheticCapturer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Limits only keep a broken build from hanging the suite; every wait is for an event.
constexpr auto eventLimit = 60s;

// The known colour (limited-range BT.601 red) and the picture size the computer sends.
constexpr std::uint8_t colourY = 81, colourU = 90, colourV = 240;
constexpr int videoWidth = 640, videoHeight = 360;

// The computer: signs in on /v2/agent, opens pairing, answers pair requests, admits paired
// phones with a signed offer and checks their signed answers.
struct FakeComputer {
    // Chooses how pair-result answers a request whose proof checks out: accept signs the allow
    // message with this computer's key, signedByAnotherKey signs it with a freshly generated key
    // the viewer has never seen, and refuse leaves ok false with no signature.
    enum class PairAnswer { accept, refuse, signedByAnotherKey };

    GlibMainQueue& queue;
    // Generated per instance, so each test's computer has its own id, and the pairing link built
    // from it changes with it.
    KovraKeyPair keys = KovraKeyPair::generate();
    std::shared_ptr<SignalingClient> client;
    bool authed = false;
    // The pairing secret is carried in pairingLink() and is the key pairProof uses to check each
    // request's proof.
    Bytes secret = randomBytes(32);
    PairAnswer pairAnswer = PairAnswer::accept;
    std::vector<std::string> proofsAccepted;  // one per pair request with a correct proof
    // Public keys granted pairing, appended under both accept and signedByAnotherKey; admit looks
    // joining phones up here by id.
    std::vector<std::string> pairedKeys;
    // When set, the offer's signature covers a random session id while the offer still names the
    // real one.
    bool tamperOffer = false;
    // Copied from the file-wide size, and read only when makeCapturer runs, so a test may shrink
    // them before the phone joins.
    int videoWidth = ::videoWidth, videoHeight = ::videoHeight;

    // State of the latest join only; each admit overwrites the session, ids and device key.
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<SyntheticCapturer> capturer;
    std::string sessionID, deviceID, deviceKey;
    int answersAccepted = 0, answersRefused = 0;
    std::vector<std::string> byesReceived, controlTexts;
    Bytes dictationAudio;

    // Connects to /v2/agent with mac set to this computer's id; sign-in then proceeds inside
    // received(), and authed turns true only after the challenge and auth round trip.
    explicit FakeComputer(GlibMainQueue& q, const std::string& server) : queue(q) {
        client = SignalingClient::create(server + "/v2/agent?mac=" + keys.id(), std::nullopt, queue,
                                         std::make_shared<SoupWebSocketTransport>(queue));
        client->onText = [this](const std::string& text) { received(text); };
        client->connect();
    }

    ~FakeComputer() {
        if (session) session->close();
    }

    // Dereferences the optional from pairingURL without a check, so a link that cannot be built
    // ends the test.
    std::string pairingLink() const { return *pairingURL(keys.publicKey(), secret, "Test Mac", "127.0.0.1"); }

    void send(const nlohmann::json& message) { client->send(KovraAgentMessage::encode(message)); }

    // Dispatches each agent message by its type; text that does not parse yields a discarded
    // value, which is not an object, so it and unknown types are dropped silently.
    void received(const std::string& text) {
        const auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        const std::string type = message.value("type", "");
        // Answers the server's challenge by signing authMessage over the given nonce with this
        // computer's key.
        if (type == "challenge") {
            send({{"type", "auth"},
                  {"key", keys.publicKey()},
                  {"sig", keys.sign(authMessage("agent", keys.id(), message.at("nonce").get<std::string>()))}});
        } else if (type == "authed") {
            // Opens a 300-second pairing window as soon as the sign-in is accepted.
            authed = true;
            send({{"type", "pairing-open"}, {"seconds", 300}});
        } else if (type == "pair-request") {
            // Missing fields make at() throw; the request id is echoed back so the server can
            // route the result.
            const std::string key = message.at("key"), name = message.at("name"), proof = message.at("mac");
            // Starts as a refusal, and a result is sent even when the proof is wrong.
            nlohmann::json result{{"type", "pair-result"}, {"request", message.at("request")}, {"ok", false}};
            // Only a proof equal to pairProof over the secret, this computer's id, the phone's key
            // and its name counts; a wrong one leaves proofsAccepted and pairedKeys unchanged.
            if (proof == pairProof(secret, keys.id(), key, name)) {
                proofsAccepted.push_back(name);
                if (pairAnswer != PairAnswer::refuse) {
                    const KovraKeyPair signer = pairAnswer == PairAnswer::accept ? keys : KovraKeyPair::generate();
                    result["ok"] = true;
                    result["name"] = "Test Mac";
                    result["sig"] = signer.sign(allowMessage(keys.id(), key));
                    // Recorded under signedByAnotherKey too, so only the viewer's own check can
                    // keep that phone from being stored.
                    pairedKeys.push_back(key);
                }
            }
            send(result);
        } else if (type == "viewer-joined") {
            admit(message.at("device"));
        } else if (type == "answer") {
            const std::string sdp = message.at("sdp");
            // An answer is taken only when a session exists, names the current session id and
            // carries a signature that verifies under the phone's paired key over answerMessage;
            // anything else counts as refused, says goodbye with bad_signature and closes the
            // session.
            if (session && message.at("session") == sessionID &&
                verify(deviceKey, answerMessage(keys.id(), deviceID, sessionID, sdp), message.at("sig").get<std::string>())) {
                ++answersAccepted;
                session->handle(SignalMessage{SignalMessage::Answer{sdp}});
            } else {
                ++answersRefused;
                client->send(SignalMessage::goodbye("bad_signature"));
                if (session) session->close();
            }
        } else if (type == "ice") {
            // ICE candidates go to the session without an mid, and a missing sdpMLineIndex becomes
            // 0; they are dropped before any session exists.
            if (session)
                session->handle(SignalMessage{SignalMessage::Ice{
                    message.at("candidate"), std::nullopt, message.value("sdpMLineIndex", std::int32_t(0))}});
        } else if (type == "bye") {
            // A bye without a reason is recorded as an empty string.
            byesReceived.push_back(message.value("reason", ""));
            if (session) session->close();
        }
    }

    // Finds the paired key whose id is the joining device; a device never paired gets a not_paired
    // goodbye and no session.
    void admit(const std::string& device) {
        const auto paired = std::find_if(pairedKeys.begin(), pairedKeys.end(),
                                         [&](const std::string& key) { return idOfKey(key) == device; });
        if (paired == pairedKeys.end()) {
            client->send(SignalMessage::goodbye("not_paired"));
            return;
        }
        deviceKey = *paired;
        deviceID = device;
        // A fresh random 16-byte session id, base64URL encoded, for each join; answers must echo
        // it.
        sessionID = base64URL(randomBytes(16));
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = queue,
                .makePeer =
                    [this](const PeerConnectionConfig& config) {
                        // Loopback-only peers, which is why the join test expects both ICE ends on
                        // 127.0.0.1.
                        return std::make_shared<GstPeerConnection>(queue, config,
                                                                   GstPeerConnection::Options{.loopbackOnly = true});
                    },
                .makeCapturer =
                    [this](std::shared_ptr<VideoSink> sink) {
                        // Kept in a field so onControlText can switch on the tone later.
                        capturer = std::make_shared<SyntheticCapturer>(
                            queue, std::move(sink),
                            SyntheticCapturer::Options{
                                .width = videoWidth,
                                .height = videoHeight,
                                .solid = {{colourY, colourU, colourV}},
                            });
                        return capturer;
                    },
                .makeAudio = [] { return std::make_shared<OpusSessionAudioEncoder>(); },
                .stunHost = "",
            },
            [this](const std::string& message) { client->send(message); },
            [this](const std::string& sdp) {
                // A tampered offer carries a signature over another session id.
                const std::string signedSession = tamperOffer ? base64URL(randomBytes(16)) : sessionID;
                // The session field is always the real id; only the signed id changes when
                // tamperOffer is set.
                return KovraAgentMessage::encode({{"type", "offer"},
                                                  {"sdp", sdp},
                                                  {"session", sessionID},
                                                  {"sig", keys.sign(offerMessage(keys.id(), deviceID, signedSession, sdp))}});
            });
        // Keeps every control text in order; on the exact audio-on text it turns on the capturer's
        // sound and reports input as available, which the viewer prints as a control line.
        session->onControlText = [this](const std::string& text) {
            controlTexts.push_back(text);
            if (text == R"({"t":"audio","on":true})") {
                capturer->setCapturesAudio(true);
                session->control()->sendText(R"({"t":"status","input":true})");
            }
        };
        // Binary control frames are appended in arrival order, so dictationAudio is their
        // concatenation.
        session->onControlBinary = [this](const Bytes& data) {
            dictationAudio.insert(dictationAudio.end(), data.begin(), data.end());
        };
        session->start();
    }
};

// One run of the kovra-viewer binary: its output lines as they come, its standard input, its
// exit status. Lines are read on a thread of their own; each one wakes the test's main loop.
class ViewerProcess {
public:
    // Each output line is logged to stderr and an empty task is posted to the queue, which wakes
    // queue.runUntil so it checks its condition again; the end-of-output call with a null line
    // also posts. The queue is captured by reference and must outlive the process.
    ViewerProcess(MainQueue& queue, const std::vector<std::string>& arguments)
        : process_(commandLine(arguments), {}, [&queue](Stream stream, const std::string* line) {
              if (line && stream == Stream::out) std::cerr << "[ viewer  ] " << *line << "\n";
              if (line && stream == Stream::err) std::cerr << *line << "\n";
              queue.post([] {});
          }) {
        EXPECT_TRUE(process_.started()) << "cannot start kovra-viewer";
    }

    // Appends the newline, so each call hands the viewer one whole line.
    void write(const std::string& line) { process_.write(line + "\n"); }
    void closeInput() { process_.closeInput(); }

    // Finished: exited and every line read.
    bool finished() { return process_.outputClosed() && process_.wait(5s).has_value(); }
    // Gives the status only once finished() has already reaped the child; otherwise it returns -1
    // without waiting.
    int exitStatus() { return process_.wait(0ms).value_or(-1); }
    std::vector<std::string> lines() const { return process_.lines(Stream::out); }
    bool saw(const std::string& prefix) const {
        const auto output = lines();
        return std::any_of(output.begin(), output.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // Returns the first stdout line with that prefix, or an empty string when none has it.
    std::string line(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.starts_with(prefix)) return l;
        return {};
    }

private:
    // The binary comes from KOVRA_VIEWER when set, else the compile-time KOVRA_VIEWER_BINARY,
    // followed by the arguments.
    static std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
        // KOVRA_VIEWER runs another build of the viewer (a sanitizer build, say) in these tests.
        std::vector<std::string> argv{std::getenv("KOVRA_VIEWER") ? std::getenv("KOVRA_VIEWER") : KOVRA_VIEWER_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    ChildProcess process_;
};

struct Rgb {
    int r, g, b;
};

// Decodes the PNG to packed 8-bit RGB with libpng's simplified API, reports its size through width
// and height, and returns the centre pixel, or nullopt if it cannot be read; for 640x360 the pixel
// sits at (180*640+320)*3 = 346560.
std::optional<Rgb> pngCentre(const std::string& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
    width = int(image.width);
    height = int(image.height);
    const std::size_t at = (std::size_t(height / 2) * std::size_t(width) + std::size_t(width / 2)) * 3;
    return Rgb{pixels[at], pixels[at + 1], pixels[at + 2]};
}

// A missing or unreadable file gives an empty buffer rather than an error.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian read of four bytes at an offset the caller must keep in range; bytes 80 BB 00 00
// give 48000.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Each test gets its own rendezvous server, temporary folder and device key path, so pairings
// never carry over between tests.
struct ViewerTest : ::testing::Test {
    GlibMainQueue queue;
    RendezvousProcess server;
    TestFolder folder{"kovra-viewer-test"};
    const std::filesystem::path directory = folder.path();
    std::string keyFile;

    void SetUp() override {
        // An empty URL means the rendezvous server did not start.
        ASSERT_FALSE(server.url.empty());
        keyFile = (directory / "device.key").string();
        GstPeerConnection::warmUp();
    }

    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(queue.runUntil(done, eventLimit)); }

    // Runs the pair subcommand on the computer's link and waits until the viewer exits and all its
    // output is read; EXPECT is used because the function returns a value.
    std::unique_ptr<ViewerProcess> pair(FakeComputer& computer) {
        auto viewer = std::make_unique<ViewerProcess>(queue, std::vector<std::string>{
            "pair", "--key", keyFile, "--name", "Test Phone", "--server", server.url, computer.pairingLink()});
        EXPECT_TRUE(queue.runUntil([&] { return viewer->finished(); }, eventLimit));
        return viewer;
    }

    // A computer that is signed in and has already paired this viewer.
    void pairedComputer(FakeComputer& computer) {
        // Waits for sign-in first because the pairing window opens only after the computer is
        // authed.
        runUntil([&] { return computer.authed; });
        auto viewer = pair(computer);
        ASSERT_EQ(viewer->exitStatus(), 0);
    }
};

TEST_F(ViewerTest, PairingStoresTheComputerOnlyWhenItsSignedAcceptanceVerifies) {
    FakeComputer computer(queue, server.url);
    runUntil([&] { return computer.authed; });
    const auto computersFile = directory / "device.key.computers.json";

    struct Case {
        FakeComputer::PairAnswer answer;
        int exitStatus;
        bool stored;
    };
    // The order matters: the computers file is checked after each run, and only the final accept
    // may create it, so it must stay absent through the refuse and foreign-signature cases.
    for (const auto& [answer, exitStatus, stored] : {Case{FakeComputer::PairAnswer::refuse, 1, false},
                                                      Case{FakeComputer::PairAnswer::signedByAnotherKey, 1, false},
                                                      Case{FakeComputer::PairAnswer::accept, 0, true}}) {
        SCOPED_TRACE(int(answer));
        computer.pairAnswer = answer;
        const auto before = computer.proofsAccepted.size();
        auto viewer = pair(computer);
        EXPECT_EQ(viewer->exitStatus(), exitStatus);
        // The proof over the phone's key and name was right every time.
        EXPECT_EQ(computer.proofsAccepted.size(), before + 1);
        EXPECT_EQ(std::filesystem::exists(computersFile), stored);
        if (stored) EXPECT_THAT(viewer->lines(), ElementsAre("paired " + computer.keys.id() + " Test Mac"));
        else EXPECT_THAT(viewer->lines(), ::testing::IsEmpty());
    }
    EXPECT_THAT(computer.proofsAccepted, ::testing::Each(std::string("Test Phone")));

    // Three runs leave exactly one stored computer, the accepted one.
    const auto stored = nlohmann::json::parse(readFile(computersFile));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], computer.keys.id());
    EXPECT_EQ(stored[0]["key"], computer.keys.publicKey());
    EXPECT_EQ(stored[0]["name"], "Test Mac");
    // The device key is its owner's alone, and the one the computer paired.
    struct stat info {};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Bytes keyBytes = readFile(keyFile);
    const std::string keyText(keyBytes.begin(), keyBytes.end());
    // The key file's first line is the base64URL raw private key; its public key must be one the
    // computer paired.
    const auto key = KovraKeyPair::fromRawPrivateKey(*dataFromBase64URL(keyText.substr(0, keyText.find('\n'))));
    ASSERT_TRUE(key);
    EXPECT_THAT(computer.pairedKeys, Contains(key->publicKey()));
}

TEST_F(ViewerTest, JoinDecodesTheScreenSoundAndCarriesCommandsAndDictation) {
    FakeComputer computer(queue, server.url);
    pairedComputer(computer);

    // 0.5 s of dictation in the phone's format.
    Bytes speech(16000, 0);
    // Bytes of i*7 truncated to 8 bits, e.g. 0, 7, 14 and so on, so the audio is not silent and
    // can be compared byte for byte at the computer.
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = std::uint8_t(i * 7);
    const auto dictationFile = directory / "speech.wav";
    {
        // Header bytes up to the data tag; the four-byte data size is appended next, giving a
        // 44-byte header before the samples.
        Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                     0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a'};
        const auto size = std::uint32_t(speech.size());
        // Little-endian size: 16000 is 0x3E80, pushed as 80 3E 00 00.
        for (int i = 0; i < 4; ++i) wav.push_back(std::uint8_t(size >> (8 * i)));
        wav.insert(wav.end(), speech.begin(), speech.end());
        std::ofstream(dictationFile, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    }
    const auto png = (directory / "frame.png").string();
    const auto sound = (directory / "sound.wav").string();
    ViewerProcess viewer(queue, {"join", "--key", keyFile, "--server", server.url, "--loopback", "--frames", "150",
                          "--save-png", png, "--save-png-after", "10", "--audio", "--wav", sound, "--send-pcm",
                          dictationFile.string(), "--stats-interval", "0.5"});
    // The line that is not JSON sits between two commands; the computer must still receive only
    // the two commands, in order.
    viewer.write(R"({"t":"key","k":"a","m":["cmd"]})");
    viewer.write("not json");
    viewer.write(R"({"t":"click","x":0.25,"y":0.5})");
    viewer.closeInput();
    runUntil([&] { return viewer.finished(); });

    EXPECT_EQ(viewer.exitStatus(), 0);
    const auto& lines = viewer.lines();
    EXPECT_THAT(lines, Contains("offer verified"));
    EXPECT_THAT(lines, Contains("answer sent"));
    EXPECT_THAT(lines, Contains("channel-open control"));
    EXPECT_THAT(lines, Contains("control {\"t\":\"status\",\"input\":true}"));
    EXPECT_THAT(lines, Contains("png " + png));
    // Both ends on 127.0.0.1 without ICE servers: host candidates over UDP.
    EXPECT_THAT(lines, Contains(::testing::ContainsRegex(
                           "^ice-pair local=host/udp 127\\.0\\.0\\.1:[0-9]+ remote=host/udp 127\\.0\\.0\\.1:[0-9]+$")));
    EXPECT_THAT(lines, Contains(::testing::ContainsRegex("^first-frame 640x360 after [0-9]+ ms$")));
    EXPECT_THAT(lines, Contains(::testing::ContainsRegex("^stats fps=[0-9.]+ latency-ms=([0-9.-]+|na) frames=[0-9]+ keyframes=[0-9]+$")));
    EXPECT_THAT(lines, Contains(::testing::ContainsRegex("^dictation [0-9a-f]{16} bytes=16000$")));
    // The last two lines must be the audio summary and then the end reason.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "ended frames");
    std::smatch audio;
    // The whole second-to-last line must match, and at least one audio packet must have arrived.
    ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], audio, std::regex("audio packets=([0-9]+) gaps=([0-9]+)")));
    EXPECT_GT(std::stoi(audio[1]), 0);
    for (const auto& l : lines)
        if (l.starts_with("stats") || l.starts_with("first-frame")) std::cerr << "[ figures ] " << l << "\n";

    // The computer heard the phone's commands in order, the dictation between its start and end,
    // and the goodbye.
    ASSERT_GE(computer.controlTexts.size(), 5u);
    // Audio-on arrives before any command, and the computer's status reply to it appears in the
    // viewer's output.
    EXPECT_EQ(computer.controlTexts[0], R"({"t":"audio","on":true})");
    EXPECT_EQ(computer.controlTexts[1], R"({"t":"key","k":"a","m":["cmd"]})");
    EXPECT_EQ(computer.controlTexts[2], R"({"t":"click","x":0.25,"y":0.5})");
    // Dictation start and end carry the same id, and all binary audio between them must equal the
    // speech samples.
    const auto start = nlohmann::json::parse(computer.controlTexts[3]);
    const auto end = nlohmann::json::parse(computer.controlTexts[4]);
    EXPECT_EQ(start["t"], "dictate");
    EXPECT_EQ(start["phase"], "start");
    EXPECT_EQ(end["phase"], "end");
    EXPECT_EQ(start["id"], end["id"]);
    EXPECT_EQ(computer.dictationAudio, speech);
    // The viewer's goodbye can arrive after it has exited, so it is awaited separately.
    runUntil([&] { return !computer.byesReceived.empty(); });
    EXPECT_THAT(computer.byesReceived, ElementsAre("viewer_closed"));
    EXPECT_EQ(computer.answersAccepted, 1);

    // The saved picture is the pushed colour.
    int width = 0, height = 0;
    const auto centre = pngCentre(png, width, height);
    ASSERT_TRUE(centre);
    EXPECT_EQ(width, videoWidth);
    EXPECT_EQ(height, videoHeight);
    std::uint8_t expected[3];
    // The expected colour comes from the viewer's own YUV conversion; 12 per channel allows for
    // encoding loss.
    FrameImage::rgbOfYuv(colourY, colourU, colourV, expected);
    EXPECT_NEAR(centre->r, expected[0], 12);
    EXPECT_NEAR(centre->g, expected[1], 12);
    EXPECT_NEAR(centre->b, expected[2], 12);

    // The sound decodes to 48 kHz stereo carrying the tone, not silence.
    const Bytes wav = readFile(sound);
    // Assumes a 44-byte header: channel count at 22, sample rate at 24 and data size at 40.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 24), 48000u);
    EXPECT_EQ(wav[22], 2);
    // The data size must equal the rest of the file, so no extra chunks sit before the samples.
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    // More than 0.1 s of 16-bit stereo at 48 kHz, i.e. 48000*4/10 = 19200 bytes.
    ASSERT_GT(wav.size(), 44u + 48000 * 4 / 10);
    double energy = 0;
    std::size_t count = 0;
    // Starts at the middle rounded down to an even byte and sums up to 48000 16-bit samples, half
    // a second of stereo, stopping early at the end; their root mean square must exceed 1000.
    for (std::size_t at = wav.size() / 2 & ~std::size_t(1); at + 2 <= wav.size() && count < 48000; at += 2, ++count) {
        const double sample = std::int16_t(std::uint16_t(wav[at] | wav[at + 1] << 8));
        energy += sample * sample;
    }
    EXPECT_GT(std::sqrt(energy / double(count)), 1000.0);
}

TEST_F(ViewerTest, ATamperedOfferIsRefusedAndAForgedAnswerIsRefusedByTheComputer) {
    FakeComputer computer(queue, server.url);
    // A smaller picture than the join test uses.
    computer.videoWidth = 320;
    computer.videoHeight = 180;
    pairedComputer(computer);

    // A tampered offer: the viewer must refuse it, send bad_signature and never answer, so the
    // computer counts no answer either way.
    computer.tamperOffer = true;
    {
        ViewerProcess viewer(queue, {"join", "--key", keyFile, "--server", server.url, "--loopback", "--seconds", "60"});
        runUntil([&] { return viewer.finished(); });
        EXPECT_EQ(viewer.exitStatus(), 1);
        EXPECT_THAT(viewer.lines(), Contains("offer refused bad_signature"));
        EXPECT_THAT(viewer.lines(), ::testing::Not(Contains("offer verified")));
        EXPECT_EQ(viewer.lines().back(), "ended bad_signature");
        runUntil([&] { return !computer.byesReceived.empty(); });
        EXPECT_THAT(computer.byesReceived, ElementsAre("bad_signature"));
        EXPECT_EQ(computer.answersAccepted + computer.answersRefused, 0);
    }

    // With an honest offer and --forge-answer the viewer accepts the offer but signs its answer
    // wrongly; the computer refuses exactly one answer, and the viewer ends with bad_signature.
    computer.tamperOffer = false;
    {
        ViewerProcess viewer(queue, {"join", "--key", keyFile, "--server", server.url, "--loopback", "--seconds", "60",
                              "--forge-answer"});
        runUntil([&] { return viewer.finished(); });
        EXPECT_EQ(viewer.exitStatus(), 1);
        EXPECT_THAT(viewer.lines(), Contains("offer verified"));
        EXPECT_THAT(viewer.lines(), Contains("answer sent forged"));
        EXPECT_EQ(viewer.lines().back(), "ended bad_signature");
        EXPECT_EQ(computer.answersRefused, 1);
        EXPECT_EQ(computer.answersAccepted, 0);
    }
}

}  // namespace
