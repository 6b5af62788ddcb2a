/*
 * Runs a whole load test against one or more local signaling servers and prints figures about it.
 * Run::execute goes through fixed phases in order: making keys, computers signing in, pairing
 * windows opening, phones signing in and pairing, sessions being set up, a steady phase of timed
 * candidate relays, byes, and closing. Each phase starts work on the single io_context, then
 * waitFor pumps that context until a count reaches its goal or stalls. LoadClient events call back
 * into Run, which updates the Computer and Phone records and the counters that the waitFor
 * predicates read. Server process samples taken at phase boundaries give the CPU and memory
 * figures, and execute returns 0 only when every phase finished with no error.
 */
#include "tools/loadtest/LoadTest.h"

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "tools/loadtest/LoadClient.h"
#include "tools/loadtest/ServerProcess.h"
#include "tools/loadtest/SignalingSamples.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <unordered_map>

namespace Kovra::LoadTest {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Candidates each side trickles while a session starts; the steady phase sends more.
constexpr int setupCandidates = 3;
// Steady-phase candidates carry "L<sequence number>" as their foundation.
constexpr std::string_view stampPrefix = "candidate:L";

// Signed in and still connected.
bool live(const std::shared_ptr<LoadClient>& client) {
    return client && client->authed() && !client->ended();
}

// Never negative: a phase that saw no sign-in has no end time.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// snprintf cuts anything past 63 characters.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The samples are optional because the process may be unknown or a phase may be skipped. Each time
// pairs with its sample so that CPU use can be turned into a percentage.
struct Server {
    ServerAddress address;
    std::optional<pid_t> pid;
    std::optional<ProcessSample> start, signInStart, signInEnd, loaded, steadyStart, steadyEnd;
    Clock::time_point signInStartTime, signInEndTime, steadyStartTime, steadyEndTime;
    std::size_t connections = 0;  // open when `loaded` was taken
};

// pingsSent and pongs count only this computer's pings. Pongs come back in order, so the pong for
// ping number n has arrived exactly when pongs > n. setupIce counts candidates without the stamp
// prefix, and answered is set only by a verified answer.
struct Computer {
    std::shared_ptr<LoadClient> client;
    std::size_t server = 0;
    std::optional<std::size_t> phone;
    Bytes secret;
    std::uint64_t pingsSent = 0;
    std::uint64_t pongs = 0;
    std::optional<std::uint64_t> pairingPing;  // the ping sent right after pairing-open
    std::string session;
    bool answered = false;
    int setupIce = 0;
    bool byeReceived = false;
};

// request is the random id of this phone's pair-request, which pair-result must echo. failed is
// sticky and excludes the phone from every later phase.
struct Phone {
    std::shared_ptr<LoadClient> client;
    std::size_t server = 0;
    std::size_t computer = 0;
    std::string request;
    bool paired = false;
    bool joined = false;
    bool offered = false;
    bool failed = false;
    int setupIce = 0;
};

// One stamped candidate on its way. toPhone gives its direction, and phone is the index of the
// session it went through.
struct Pending {
    Clock::time_point sent;
    bool toPhone = false;
    std::size_t phone = 0;
};

// next is the index to start next; running counts clients that have started but have neither
// signed in nor failed before signing in.
struct Launcher {
    std::size_t next = 0;
    std::size_t running = 0;
};

class Run {
public:
    explicit Run(const Options& options) : options_(options), samples_(0x6b6f7672) {}
    int execute();

private:
    bool setUp();
    void makeKeys();
    void sampleServers(std::optional<ProcessSample> Server::*sample, Clock::time_point Server::*time = nullptr);
    std::optional<asio::ip::address> nextSource();
    void keepAlive();

    bool waitFor(const std::string& phase, const std::function<std::size_t()>& settled, std::size_t goal,
                 const std::function<void()>& report = {}, std::chrono::milliseconds step = 20ms);
    void error(const std::string& what, std::size_t count = 1) { errors_[what] += count; }

    void launchComputers();
    void startComputer(std::size_t index);
    void computerMessage(std::size_t index, const json& message);
    void sendOffer(Computer& computer, Phone& phone);

    void launchPhones();
    void startPhone(std::size_t index);
    void phoneMessage(std::size_t index, const json& message);
    void sendAnswer(Phone& phone, const json& offer);

    bool sessionUp(const Phone& phone) const;
    void sendStamped(const std::vector<std::size_t>& up);
    void stampArrived(const std::string& candidate, bool atPhone, std::size_t phone);

    void report();
    void printJson();

    const Options& options_;
    // A concurrency hint of 1: every handler runs on the thread calling run_for.
    asio::io_context io_{1};
    SignalingSamples samples_;
    std::vector<Server> servers_;
    std::vector<KovraKeyPair> computerKeys_, phoneKeys_;
    std::vector<Computer> computers_;
    std::vector<Phone> phones_;
    std::map<std::string, std::size_t> errors_;
    std::size_t connectionsOpened_ = 0;
    std::unique_ptr<asio::steady_timer> keepAliveTimer_;
    std::uint64_t keepAliveTick_ = 0;

    Launcher computerLaunch_, phoneLaunch_;
    std::size_t computersSignedIn_ = 0, phonesSignedIn_ = 0, phonesPaired_ = 0, sessionsUp_ = 0, byes_ = 0;
    Clock::time_point computersStart_, computersLast_, phonesStart_, phonesLast_, joinStart_, joinLast_;
    double keySeconds_ = 0;
    // Cleared when a phase times out or when phones exist but no session came up.
    bool completed_ = true;

    std::uint64_t nextStamp_ = 0;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::vector<double> latenciesMs_;
    std::size_t steadySent_ = 0, lost_ = 0;
    double steadySeconds_ = 0;
};

bool Run::setUp() {
    for (std::size_t i = 0; i < options_.servers.size(); ++i) {
        auto address = parseServerUrl(options_.servers[i]);
        if (!address) {
            std::fprintf(stderr, "kovra-loadtest: %s is not ws://HOST:PORT on this machine's loopback\n",
                         options_.servers[i].c_str());
            return false;
        }
        // nextSource hands out IPv4 127.x.y.z addresses, which can only reach an IPv4 server.
        if (options_.sourceAddresses > 1 && !address->endpoint.address().is_v4()) {
            std::fprintf(stderr, "kovra-loadtest: --source-addresses needs an IPv4 server address\n");
            return false;
        }
        Server server{.address = *address};
        if (i < options_.serverPids.size()) {
            server.pid = options_.serverPids[i];
        } else {
            // Without --server-pid the listening process is looked up by port; if none is found,
            // the run only warns and that server's figures are reported as unknown.
            server.pid = listeningProcess(address->endpoint.port());
        }
        if (!server.pid) {
            std::fprintf(stderr, "kovra-loadtest: no process of this user listens on port %u; give --server-pid for "
                         "its CPU and memory\n", address->endpoint.port());
        }
        servers_.push_back(server);
    }

    // Every connection is a descriptor: take what the hard limit allows.
    rlimit limit{};
    // Raises the soft limit to the hard one; the second getrlimit reads back what actually took
    // effect.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    // One descriptor per connection, plus 64 for everything else.
    const auto needed = options_.computers + options_.phones + 64;
    if (limit.rlim_cur < needed) {
        std::fprintf(stderr,
                     "kovra-loadtest: the file descriptor limit is %llu, below the %zu this run needs (raise the hard "
                     "limit: ulimit -Hn); connections beyond it will fail\n",
                     static_cast<unsigned long long>(limit.rlim_cur), needed);
    }
    return true;
}

void Run::makeKeys() {
    const auto start = Clock::now();
    auto nextReport = start + 1s;
    const auto total = options_.computers + options_.phones;
    for (std::size_t i = 0; i < total; ++i) {
        (i < options_.computers ? computerKeys_ : phoneKeys_).push_back(KovraKeyPair::generate());
        if (Clock::now() >= nextReport) {
            std::fprintf(stderr, "  keys: %zu/%zu\n", i + 1, total);
            nextReport += 1s;
        }
    }
    keySeconds_ = secondsBetween(start, Clock::now());
}

// The member pointers select which sample slot and which time field a phase fills. Times are
// recorded even when the pid is unknown.
void Run::sampleServers(std::optional<ProcessSample> Server::*sample, Clock::time_point Server::*time) {
    for (auto& server : servers_) {
        if (server.pid) server.*sample = sampleProcess(*server.pid);
        if (time) server.*time = Clock::now();
    }
}

std::optional<asio::ip::address> Run::nextSource() {
    const auto index = connectionsOpened_++ % options_.sourceAddresses;
    if (options_.sourceAddresses <= 1) return std::nullopt;
    const auto block = index / 254;
    return asio::ip::address_v4({127, static_cast<unsigned char>(1 + block / 256), static_cast<unsigned char>(block % 256),
                                 static_cast<unsigned char>(1 + index % 254)});
}

// Every connection sends "ping" once per period, the connections spread evenly over it.
void Run::keepAlive() {
    if (options_.keepAliveSeconds <= 0) return;
    constexpr auto tick = 100ms;
    // One slot per 100 ms tick. With keepAliveSeconds 30 there are 300 slots, so computer 7 is
    // pinged at ticks 7, 307, 607, and so on, which is every 30 s.
    const auto slots = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(options_.keepAliveSeconds * 10));
    const auto slot = keepAliveTick_++ % slots;
    for (std::size_t i = slot; i < computers_.size(); i += slots) {
        auto& computer = computers_[i];
        // Only signed-in, open clients are pinged; only the computers count their pings, for the
        // pairing check in step 2.
        if (live(computer.client)) {
            computer.client->send("ping");
            ++computer.pingsSent;
        }
    }
    for (std::size_t i = slot; i < phones_.size(); i += slots) {
        if (live(phones_[i].client)) phones_[i].client->send("ping");
    }
    // Scheduling from the previous expiry and not from now keeps the ticks from drifting when a
    // handler runs late.
    keepAliveTimer_->expires_at(keepAliveTimer_->expiry() + tick);
    keepAliveTimer_->async_wait([this](boost::system::error_code error) {
        // The cancel in step 7 delivers operation_aborted, which ends the chain.
        if (!error) keepAlive();
    });
}

// The stall clock restarts whenever the count changes, so a phase times out only after
// stallSeconds with no progress, however long it takes in total. With goal 1000 and 990 settled,
// the timeout is recorded as "timeout <phase>" with a count of 10.
bool Run::waitFor(const std::string& phase, const std::function<std::size_t()>& settled, std::size_t goal,
                  const std::function<void()>& report, std::chrono::milliseconds step) {
    auto last = settled();
    auto lastChange = Clock::now();
    auto nextReport = lastChange + 1s;
    for (;;) {
        const auto done = settled();
        // The predicates count failures as settled too, so a phase with failures still reaches its
        // goal.
        if (done >= goal) return true;
        const auto now = Clock::now();
        if (done != last) {
            last = done;
            lastChange = now;
        } else if (secondsBetween(lastChange, now) > options_.stallSeconds) {
            error("timeout " + phase, goal - done);
            completed_ = false;
            return false;
        }
        if (report && now >= nextReport) {
            report();
            nextReport += 1s;
        }
        io_.run_for(step);
    }
}

// ---- computers ----

void Run::launchComputers() {
    // Keeps at most options_.concurrency clients between start and sign-in. Each sign-in, or
    // failure before sign-in, frees a slot and starts the next client.
    while (computerLaunch_.running < options_.concurrency && computerLaunch_.next < computers_.size()) {
        ++computerLaunch_.running;
        startComputer(computerLaunch_.next++);
    }
}

void Run::startComputer(std::size_t index) {
    auto& computer = computers_[index];
    computer.client = std::make_shared<LoadClient>(io_, computerKeys_[index], "agent");
    LoadClient::Events events;
    events.authed = [this] {
        ++computersSignedIn_;
        computersLast_ = Clock::now();
        // The slot is freed on sign-in; the failed handler frees it only if sign-in never
        // happened, so no slot is released twice.
        --computerLaunch_.running;
        launchComputers();
    };
    events.message = [this, index](const json& message) { computerMessage(index, message); };
    events.pong = [this, index] { ++computers_[index].pongs; };
    events.failed = [this, index](const std::string& why) {
        error(why);
        auto& computer = computers_[index];
        // A computer's failure also fails its phone, which then drops out of the later phases.
        if (computer.phone) phones_[*computer.phone].failed = true;
        if (!computer.client->authed()) {
            --computerLaunch_.running;
            launchComputers();
        }
    };
    const auto& server = servers_[computer.server].address;
    // The path carries the computer's key id as mac; each connection gets the next source address.
    computer.client->open(server, "/v2/agent?mac=" + computerKeys_[index].id(), nextSource(), std::move(events));
}

void Run::computerMessage(std::size_t index, const json& message) {
    auto& computer = computers_[index];
    const auto& key = computerKeys_[index];
    const std::string type = message.value("type", "");
    Phone* phone = computer.phone ? &phones_[*computer.phone] : nullptr;
    if (type == "error") {
        error("error " + message.value("error", "?"));
        if (phone) phone->failed = true;
    } else if (type == "pair-request") {
        // As the agent does: check the proof made with the window's secret, then allow the phone.
        const std::string request = message.value("request", "");
        const std::string phoneKey = message.value("key", "");
        const std::string name = message.value("name", "");
        // The proof is compared in constant time against one computed from the secret that step 2
        // generated.
        const bool proofOK = constantTimeEquals(message.value("mac", ""), pairProof(computer.secret, key.id(), phoneKey, name));
        json result = {{"type", "pair-result"}, {"request", request}, {"ok", proofOK}};
        if (proofOK) {
            result["name"] = "Load computer " + std::to_string(index);
            result["sig"] = key.sign(allowMessage(key.id(), phoneKey));
        } else {
            error("wrong pairing proof");
        }
        computer.client->send(result.dump());
        // The window is closed right after the answer, since each computer pairs exactly one
        // phone.
        computer.client->send(json{{"type", "pairing-close"}}.dump());
    } else if (type == "viewer-joined") {
        // The join is accepted only from the phone paired with this computer; only then is the
        // session offered.
        if (phone && message.value("device", "") == phoneKeys_[*computer.phone].id()) {
            sendOffer(computer, *phone);
        } else {
            error("viewer-joined for an unknown phone");
        }
    } else if (type == "answer") {
        const std::string session = message.value("session", "");
        // The answer must carry the session sent in the offer and be signed by the paired phone's
        // key over the same fields.
        const bool valid = phone && session == computer.session &&
                           verify(phoneKeys_[*computer.phone].publicKey(),
                                  answerMessage(key.id(), phoneKeys_[*computer.phone].id(), session, message.value("sdp", "")),
                                  message.value("sig", ""));
        if (valid) {
            computer.answered = true;
        } else {
            error("answer that does not verify");
            if (phone) phone->failed = true;
        }
    } else if (type == "ice") {
        const std::string candidate = message.value("candidate", "");
        if (candidate.starts_with(stampPrefix)) {
            // SIZE_MAX when there is no phone never equals a pending phone index, so such a stamp
            // is counted as relayed to the wrong end.
            stampArrived(candidate, false, computer.phone.value_or(SIZE_MAX));
        } else {
            ++computer.setupIce;
        }
    } else if (type == "bye") {
        const std::string reason = message.value("reason", "");
        // Only "done" counts toward byes_, which step 6 compares with the number of sessions.
        if (reason == "done") {
            computer.byeReceived = true;
            ++byes_;
        } else {
            error("bye " + reason + " to a computer");
        }
    } else {
        error("unexpected " + type + " to a computer");
    }
}

void Run::sendOffer(Computer& computer, Phone& phone) {
    const auto& key = computer.client->key();
    const auto& deviceID = phone.client->key().id();
    // Each offer gets a fresh random session id, which the answer must echo.
    computer.session = base64URL(randomBytes(16));
    const std::string sdp = samples_.offerSdp();
    computer.client->send(json{{"type", "offer"},
                               {"sdp", sdp},
                               {"session", computer.session},
                               {"sig", key.sign(offerMessage(key.id(), deviceID, computer.session, sdp))},
                               {"device", deviceID}}
                              .dump());
    // Foundations 1000 to 1002 do not start with "L", so the phone counts them as setup
    // candidates, and sessionUp waits for all three. "device" routes these messages to the phone.
    for (int i = 0; i < setupCandidates; ++i) {
        computer.client->send(json{{"type", "ice"},
                                   {"candidate", samples_.candidate(std::to_string(1000 + i))},
                                   {"sdpMid", "video0"},
                                   {"sdpMLineIndex", 0},
                                   {"device", deviceID}}
                                  .dump());
    }
}

// ---- phones ----

void Run::launchPhones() {
    while (phoneLaunch_.running < options_.concurrency && phoneLaunch_.next < phones_.size()) {
        auto& phone = phones_[phoneLaunch_.next];
        // A phone whose computer is not signed in is marked failed and skipped without using a
        // launch slot.
        if (!live(computers_[phone.computer].client)) {
            // Its computer's failure is counted already; the phone would only meet mac_offline.
            phone.failed = true;
            ++phoneLaunch_.next;
            continue;
        }
        ++phoneLaunch_.running;
        startPhone(phoneLaunch_.next++);
    }
}

void Run::startPhone(std::size_t index) {
    auto& phone = phones_[index];
    phone.client = std::make_shared<LoadClient>(io_, phoneKeys_[index], "viewer");
    LoadClient::Events events;
    events.authed = [this, index] {
        ++phonesSignedIn_;
        phonesLast_ = Clock::now();
        --phoneLaunch_.running;
        // The slot is freed before pairing starts, so the next phone's sign-in overlaps this one's
        // pairing.
        launchPhones();
        // Pair with its computer, as a phone does after reading the QR code.
        auto& phone = phones_[index];
        const auto& computer = computers_[phone.computer];
        const auto& key = phoneKeys_[index];
        const std::string name = "Load phone " + std::to_string(index);
        phone.request = base64URL(randomBytes(16));
        phone.client->send(json{{"type", "pair-request"},
                                {"mac", computerKeys_[phone.computer].id()},
                                {"request", phone.request},
                                {"key", key.publicKey()},
                                {"name", name},
                                {"proof", pairProof(computer.secret, computerKeys_[phone.computer].id(), key.publicKey(), name)}}
                               .dump());
    };
    events.message = [this, index](const json& message) { phoneMessage(index, message); };
    events.failed = [this, index](const std::string& why) {
        error(why);
        auto& phone = phones_[index];
        phone.failed = true;
        // Same slot rule as for computers: a failure after sign-in frees no slot.
        if (!phone.client->authed()) {
            --phoneLaunch_.running;
            launchPhones();
        }
    };
    phone.client->open(servers_[phone.server].address, "/v2/viewer", nextSource(), std::move(events));
}

void Run::phoneMessage(std::size_t index, const json& message) {
    auto& phone = phones_[index];
    const auto& computerKey = computerKeys_[phone.computer];
    const auto& key = phoneKeys_[index];
    const std::string type = message.value("type", "");
    if (type == "error") {
        error("error " + message.value("error", "?"));
        phone.failed = true;
    } else if (type == "pair-result") {
        // The result must echo this phone's request and be ok; only then is the computer's
        // signature over its id and this phone's key checked.
        if (message.value("request", "") != phone.request || !message.value("ok", false)) {
            error("pairing refused");
            phone.failed = true;
        } else if (!verify(computerKey.publicKey(), allowMessage(computerKey.id(), key.publicKey()), message.value("sig", ""))) {
            error("pairing result that does not verify");
            phone.failed = true;
        } else {
            phone.paired = true;
            ++phonesPaired_;
        }
    } else if (type == "joined") {
        phone.joined = true;
    } else if (type == "offer") {
        const std::string session = message.value("session", "");
        if (verify(computerKey.publicKey(), offerMessage(computerKey.id(), key.id(), session, message.value("sdp", "")),
                   message.value("sig", ""))) {
            phone.offered = true;
            sendAnswer(phone, message);
        } else {
            error("offer that does not verify");
            phone.failed = true;
        }
    } else if (type == "ice") {
        const std::string candidate = message.value("candidate", "");
        if (candidate.starts_with(stampPrefix)) {
            stampArrived(candidate, true, index);
        } else {
            ++phone.setupIce;
        }
    } else if (type == "bye") {
        // In this run only phones send bye, so any bye that reaches a phone is an error.
        error("bye " + message.value("reason", "") + " to a phone");
        phone.failed = true;
    } else {
        error("unexpected " + type + " to a phone");
    }
}

void Run::sendAnswer(Phone& phone, const json& offer) {
    const auto& key = phone.client->key();
    const auto& macID = computerKeys_[phone.computer].id();
    const std::string session = offer.value("session", "");
    const std::string sdp = samples_.answerSdp();
    // The answer echoes the offer's session and is signed by the phone. Unlike the computer's
    // messages, the phone's carry no "device" field.
    phone.client->send(json{{"type", "answer"},
                            {"sdp", sdp},
                            {"session", session},
                            {"sig", key.sign(answerMessage(macID, key.id(), session, sdp))}}
                           .dump());
    // Foundations 2000 to 2002 are the phone's setup candidates, which the computer counts.
    for (int i = 0; i < setupCandidates; ++i) {
        phone.client->send(json{{"type", "ice"},
                                {"candidate", samples_.candidate(std::to_string(2000 + i))},
                                {"sdpMid", "video0"},
                                {"sdpMLineIndex", 0}}
                               .dump());
    }
}

bool Run::sessionUp(const Phone& phone) const {
    const auto& computer = computers_[phone.computer];
    // A session is up only when each side has its verified peer message and at least the three
    // setup candidates from the other.
    return phone.joined && phone.offered && phone.setupIce >= setupCandidates && computer.answered &&
           computer.setupIce >= setupCandidates;
}

// ---- steady phase ----

void Run::sendStamped(const std::vector<std::size_t>& up) {
    const auto stamp = nextStamp_++;
    // Even stamps go from computer to phone and odd stamps from phone to computer, with the pair
    // rotating every two stamps. With up = {3, 8}: stamp 0 goes to phone 3, stamp 1 comes from
    // phone 3, stamps 2 and 3 use phone 8, and stamp 4 uses phone 3 again.
    const bool toPhone = stamp % 2 == 0;
    const auto index = up[(stamp / 2) % up.size()];
    auto& phone = phones_[index];
    json message = {{"type", "ice"},
                    {"candidate", samples_.candidate("L" + std::to_string(stamp))},
                    {"sdpMid", "video0"},
                    {"sdpMLineIndex", 0}};
    if (toPhone) message["device"] = phoneKeys_[index].id();
    auto text = message.dump();
    // The send time is recorded before the message is queued, so the latency includes this side's
    // queueing and writing.
    pending_[stamp] = Pending{.sent = Clock::now(), .toPhone = toPhone, .phone = index};
    (toPhone ? computers_[phone.computer].client : phone.client)->send(std::move(text));
    ++steadySent_;
}

void Run::stampArrived(const std::string& candidate, bool atPhone, std::size_t phone) {
    const auto now = Clock::now();
    std::uint64_t stamp = 0;
    const char* digits = candidate.data() + stampPrefix.size();
    // from_chars stops at the first non-digit, so any text after the number is ignored.
    if (std::from_chars(digits, candidate.data() + candidate.size(), stamp).ec != std::errc()) {
        return error("unreadable stamp");
    }
    const auto it = pending_.find(stamp);
    // A stamp already erased, or one never sent, counts as "relayed twice".
    if (it == pending_.end()) return error("relayed twice");
    // A misrouted stamp is still timed and removed from pending.
    if (it->second.toPhone != atPhone || it->second.phone != phone) error("relayed to the wrong end");
    latenciesMs_.push_back(std::chrono::duration<double, std::milli>(now - it->second.sent).count());
    pending_.erase(it);
}

// ---- the run ----

int Run::execute() {
    if (!setUp()) return 2;
    const auto serverCount = servers_.size();
    std::fprintf(stderr, "kovra-loadtest: %zu computers, %zu phones, %zu server(s); making keys\n", options_.computers,
                 options_.phones, serverCount);
    makeKeys();
    computers_.resize(options_.computers);
    phones_.resize(options_.phones);
    // Computers are spread round-robin over the servers.
    for (std::size_t i = 0; i < computers_.size(); ++i) computers_[i].server = i % serverCount;
    for (std::size_t i = 0; i < phones_.size(); ++i) {
        // Phone i pairs with computer i, on the next server when there are several.
        phones_[i].computer = i;
        // With two servers, phone 0 uses server 1 while computer 0 uses server 0, and phone 1 uses
        // server 0 while computer 1 uses server 1, so every relay crosses servers. With one
        // server, everything uses server 0.
        phones_[i].server = (i + (serverCount > 1 ? 1 : 0)) % serverCount;
        // Phone i needs a computer i, so this relies on phones not outnumbering computers.
        computers_[i].phone = i;
    }
    // Without the guard, the io_context would stop once it had no work, and later run_for calls
    // would return at once.
    auto work = asio::make_work_guard(io_);
    // Taken before any connection, as the baseline for memory per connection.
    sampleServers(&Server::start);
    keepAliveTimer_ = std::make_unique<asio::steady_timer>(io_, Clock::now());
    keepAlive();

    // 1. Computers sign in.
    sampleServers(&Server::signInStart, &Server::signInStartTime);
    computersStart_ = Clock::now();
    launchComputers();
    const auto computerRate = [this] {
        const double seconds = secondsBetween(computersStart_, Clock::now());
        std::fprintf(stderr, "  computers signed in: %zu/%zu (%.0f/s)\n", computersSignedIn_, computers_.size(),
                     seconds > 0 ? computersSignedIn_ / seconds : 0.0);
    };
    waitFor("computer sign-in", [this] {
        return static_cast<std::size_t>(std::count_if(computers_.begin(), computers_.end(), [](const Computer& c) {
            // Failed clients count as settled, so the phase ends when every computer has either
            // signed in or ended.
            return c.client && (c.client->authed() || c.client->ended());
        }));
    }, computers_.size(), computerRate);
    sampleServers(&Server::signInEnd, &Server::signInEndTime);
    computerRate();

    // 2. The paired computers open their pairing window; the ping after it tells when the server
    //    has seen it (a connection's messages are handled in order).
    for (auto& phone : phones_) {
        auto& computer = computers_[phone.computer];
        if (!live(computer.client)) continue;
        computer.secret = randomBytes(32);
        computer.client->send(json{{"type", "pairing-open"}, {"seconds", 300}}.dump());
        // Records the index of the ping that follows pairing-open. Its pong shows that the server
        // has handled pairing-open.
        computer.pairingPing = computer.pingsSent++;
        computer.client->send("ping");
    }
    waitFor("pairing-open", [this] {
        return static_cast<std::size_t>(std::count_if(phones_.begin(), phones_.end(), [this](const Phone& p) {
            const auto& c = computers_[p.computer];
            // Computers that are gone, or that never opened a window, do not hold the phase up.
            return !live(c.client) || !c.pairingPing || c.pongs > *c.pairingPing;
        }));
    }, phones_.size());

    // 3. Phones sign in and pair.
    phonesStart_ = Clock::now();
    launchPhones();
    const auto phoneRate = [this] {
        const double seconds = secondsBetween(phonesStart_, Clock::now());
        std::fprintf(stderr, "  phones signed in: %zu/%zu (%.0f/s), paired: %zu\n", phonesSignedIn_, phones_.size(),
                     seconds > 0 ? phonesSignedIn_ / seconds : 0.0, phonesPaired_);
    };
    waitFor("phone sign-in and pairing", [this] {
        return static_cast<std::size_t>(std::count_if(phones_.begin(), phones_.end(), [](const Phone& p) {
            return p.failed || (p.client && (p.paired || p.client->ended()));
        }));
    }, phones_.size(), phoneRate);
    phoneRate();

    // 4. Every paired phone joins; its computer offers, the phone answers, both trickle candidates.
    joinStart_ = Clock::now();
    for (std::size_t i = 0; i < phones_.size(); ++i) {
        auto& phone = phones_[i];
        // Only paired phones that have not failed join.
        if (!phone.paired || phone.failed) continue;
        phone.client->send(json{{"type", "join"}, {"mac", computerKeys_[phone.computer].id()}}.dump());
    }
    const auto upCount = [this] {
        return static_cast<std::size_t>(std::count_if(phones_.begin(), phones_.end(), [this](const Phone& p) {
            return p.paired && !p.failed && sessionUp(p);
        }));
    };
    waitFor("join", [&] {
        return static_cast<std::size_t>(std::count_if(phones_.begin(), phones_.end(), [this](const Phone& p) {
            // Settled means the session is up or can no longer come up.
            return !p.paired || p.failed || !p.client || p.client->ended() || sessionUp(p);
        }));
    }, phones_.size(), [&] { std::fprintf(stderr, "  sessions up: %zu/%zu\n", upCount(), phones_.size()); });
    joinLast_ = Clock::now();
    sessionsUp_ = upCount();
    std::fprintf(stderr, "  sessions up: %zu/%zu\n", sessionsUp_, phones_.size());

    // Everything is connected: the servers' memory now, per connection.
    io_.run_for(200ms);
    sampleServers(&Server::loaded);
    for (const auto& computer : computers_) {
        // Only live clients count, as the divisor for memory per connection.
        if (live(computer.client)) ++servers_[computer.server].connections;
    }
    for (const auto& phone : phones_) {
        if (live(phone.client)) ++servers_[phone.server].connections;
    }

    // 5. Steady phase: stamped candidates over the joined phones, both ways.
    std::vector<std::size_t> up;
    for (std::size_t i = 0; i < phones_.size(); ++i) {
        if (!phones_[i].failed && sessionUp(phones_[i])) up.push_back(i);
    }
    // The steady phase needs at least one session, a duration and a rate. If no session came up
    // although phones exist, the run counts as not completed.
    if (!up.empty() && options_.seconds > 0 && options_.messagesPerSecond > 0) {
        std::fprintf(stderr, "  steady: %.0f messages/s over %zu sessions for %.0f s\n", options_.messagesPerSecond,
                     up.size(), options_.seconds);
        sampleServers(&Server::steadyStart, &Server::steadyStartTime);
        const auto start = Clock::now();
        auto nextReport = start + 1s;
        for (;;) {
            const double elapsed = std::min(secondsBetween(start, Clock::now()), options_.seconds);
            // Paced by a schedule and not by a timer: at 500 messages/s and 0.0123 s elapsed, 6
            // are due, and any shortfall is sent in a burst. Clamping elapsed makes the total
            // exactly seconds × rate, rounded down (10 s at 500/s gives 5000).
            const auto due = static_cast<std::size_t>(elapsed * options_.messagesPerSecond);
            while (steadySent_ < due) sendStamped(up);
            if (elapsed >= options_.seconds) break;
            if (Clock::now() >= nextReport) {
                std::fprintf(stderr, "  steady: %zu sent, %zu relayed\n", steadySent_, latenciesMs_.size());
                nextReport += 1s;
            }
            // One millisecond of I/O per loop handles both the writes and the relays arriving
            // back.
            io_.run_for(1ms);
        }
        steadySeconds_ = secondsBetween(start, Clock::now());
        waitFor("relay", [this] { return steadySent_ - pending_.size(); }, steadySent_);
        sampleServers(&Server::steadyEnd, &Server::steadyEndTime);
        lost_ = pending_.size();
        if (lost_ > 0) error("not relayed", lost_);
    } else if (up.empty() && !phones_.empty()) {
        completed_ = false;
    }

    // 6. Every phone says bye; its computer must get it.
    for (const auto index : up) phones_[index].client->send(json{{"type", "bye"}, {"reason", "done"}}.dump());
    waitFor("bye", [&] {
        return static_cast<std::size_t>(std::count_if(up.begin(), up.end(), [this](std::size_t index) {
            const auto& computer = computers_[phones_[index].computer];
            // Settled once the computer has the bye, or when either end has ended.
            return computer.byeReceived || computer.client->ended() || phones_[index].client->ended();
        }));
    }, up.size());

    report();

    // 7. Close everything, as a client leaving would.
    keepAliveTimer_->cancel();
    for (auto& computer : computers_) {
        if (computer.client) computer.client->close();
    }
    for (auto& phone : phones_) {
        if (phone.client) phone.client->close();
    }
    const auto closing = Clock::now();
    // Allows up to 10 s for the close handshakes, then carries on regardless.
    while (secondsBetween(closing, Clock::now()) < 10) {
        const bool open = std::any_of(computers_.begin(), computers_.end(), [](const Computer& c) { return c.client && !c.client->ended(); }) ||
                          std::any_of(phones_.begin(), phones_.end(), [](const Phone& p) { return p.client && !p.client->ended(); });
        if (!open) break;
        io_.run_for(20ms);
    }
    if (options_.json) printJson();
    // Success needs every count at its full target and no recorded error at all.
    const bool success = completed_ && errors_.empty() && computersSignedIn_ == computers_.size() &&
                         phonesPaired_ == phones_.size() && sessionsUp_ == phones_.size() && lost_ == 0 &&
                         byes_ == up.size();
    return success ? 0 : 1;
}

// Nearest rank: with 100 values, 0.99 gives rank 99, which is sorted[98]; with 3 values, 0.5 gives
// ceil(1.5) = 2, which is sorted[1]. The clamp makes fraction 0 return the smallest value.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return NAN;
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

struct ServerFigures {
    std::optional<double> signInCpu, steadyCpu, residentMB, startMB, bytesPerConnection;
};

ServerFigures figuresOf(const Server& server) {
    ServerFigures figures;
    const auto cpu = [](const std::optional<ProcessSample>& from, const std::optional<ProcessSample>& to,
                        Clock::time_point fromTime, Clock::time_point toTime) -> std::optional<double> {
        const double seconds = secondsBetween(fromTime, toTime);
        if (!from || !to || seconds <= 0) return std::nullopt;
        // CPU seconds over wall seconds, as a percentage of one core: 3 CPU seconds in 2 s gives
        // 150.
        return 100.0 * (to->cpuSeconds - from->cpuSeconds) / seconds;
    };
    figures.signInCpu = cpu(server.signInStart, server.signInEnd, server.signInStartTime, server.signInEndTime);
    figures.steadyCpu = cpu(server.steadyStart, server.steadyEnd, server.steadyStartTime, server.steadyEndTime);
    if (server.loaded) figures.residentMB = server.loaded->residentKB / 1024.0;
    if (server.start) figures.startMB = server.start->residentKB / 1024.0;
    if (server.loaded && server.start && server.connections > 0) {
        // The growth in resident memory since the first sample, in bytes, divided by the
        // connections open when the loaded sample was taken.
        figures.bytesPerConnection =
            1024.0 * static_cast<double>(server.loaded->residentKB - server.start->residentKB) / server.connections;
    }
    return figures;
}

// Prints the human-readable summary to standard output. Errors come out sorted by name, because
// errors_ is a std::map.
void Run::report() {
    std::vector<double> sorted = latenciesMs_;
    std::sort(sorted.begin(), sorted.end());
    const double computerSeconds = secondsBetween(computersStart_, computersLast_);
    const double phoneSeconds = secondsBetween(phonesStart_, phonesLast_);
    std::printf("kovra-loadtest: %zu computers, %zu phones on %zu server(s); keys made in %.1f s\n", computers_.size(),
                phones_.size(), servers_.size(), keySeconds_);
    std::printf("sign-in, computers:  %zu/%zu in %.2f s = %.0f sign-ins/s\n", computersSignedIn_, computers_.size(),
                computerSeconds, computerSeconds > 0 ? computersSignedIn_ / computerSeconds : 0.0);
    std::printf("sign-in, phones:     %zu/%zu in %.2f s = %.0f sign-ins/s\n", phonesSignedIn_, phones_.size(),
                phoneSeconds, phoneSeconds > 0 ? phonesSignedIn_ / phoneSeconds : 0.0);
    std::printf("paired:              %zu/%zu\n", phonesPaired_, phones_.size());
    std::printf("sessions (join, offer, answer, candidates): %zu/%zu in %.2f s\n", sessionsUp_, phones_.size(),
                secondsBetween(joinStart_, joinLast_));
    std::printf("steady:              %zu sent in %.1f s (%.0f/s), %zu relayed, %zu not relayed\n", steadySent_,
                steadySeconds_, steadySeconds_ > 0 ? steadySent_ / steadySeconds_ : 0.0, latenciesMs_.size(), lost_);
    if (sorted.empty()) {
        std::printf("relay latency:       none measured\n");
    } else {
        std::printf("relay latency:       p50 %.2f ms, p99 %.2f ms, max %.2f ms (one way, %zu messages)\n",
                    percentile(sorted, 0.5), percentile(sorted, 0.99), sorted.back(), sorted.size());
    }
    if (errors_.empty()) {
        std::printf("errors:              none\n");
    } else {
        std::printf("errors:\n");
        for (const auto& [what, count] : errors_) std::printf("  %-40s %zu\n", what.c_str(), count);
    }
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        const auto& server = servers_[i];
        if (!server.pid) {
            // Without a pid, no samples were taken, so this server gets no figures.
            std::printf("server %zu (%s): process unknown, no CPU or memory figures\n", i + 1, server.address.url.c_str());
            continue;
        }
        const auto figures = figuresOf(server);
        const auto show = [](const std::optional<double>& value, const char* pattern) {
            return value ? format(pattern, *value) : std::string("?");
        };
        std::printf("server %zu (%s, pid %d): CPU %s of one core during the computers' sign-in, %s in the steady phase\n",
                    i + 1, server.address.url.c_str(), static_cast<int>(*server.pid),
                    show(figures.signInCpu, "%.0f %%").c_str(), show(figures.steadyCpu, "%.0f %%").c_str());
        std::printf("  resident memory %s with %zu connections (%s before), %s per connection\n",
                    show(figures.residentMB, "%.1f MB").c_str(), server.connections, show(figures.startMB, "%.1f MB").c_str(),
                    show(figures.bytesPerConnection ? std::optional<double>(*figures.bytesPerConnection / 1024.0) : std::nullopt,
                         "%.1f KB").c_str());
    }
    const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    // The goals section appears only when at least one goal is set.
    if (options_.p99GoalMs > 0 || options_.memoryGoalKB > 0) std::printf("goals:\n");
    if (options_.p99GoalMs > 0) {
        if (sorted.empty()) {
            std::printf("  relay latency p99        none measured      goal <= %.0f ms\n", options_.p99GoalMs);
        } else {
            const double p99 = percentile(sorted, 0.99);
            std::printf("  relay latency p99        %8.2f ms        goal <= %.0f ms   %s\n", p99, options_.p99GoalMs,
                        verdict(p99 <= options_.p99GoalMs));
        }
    }
    // Each server is judged on its own per-connection figure.
    for (std::size_t i = 0; options_.memoryGoalKB > 0 && i < servers_.size(); ++i) {
        const auto perConnection = figuresOf(servers_[i]).bytesPerConnection;
        if (!perConnection) {
            std::printf("  memory per connection    unknown (server %zu)  goal <= %.0f KB\n", i + 1, options_.memoryGoalKB);
            continue;
        }
        const double kilobytes = *perConnection / 1024.0;
        std::printf("  memory per connection    %8.1f KB        goal <= %.0f KB   %s (server %zu)\n", kilobytes,
                    options_.memoryGoalKB, verdict(kilobytes <= options_.memoryGoalKB), i + 1);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // This process's user plus system CPU time.
    std::printf("kovra-loadtest itself: %.1f s CPU\n",
                usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    std::fflush(stdout);
}

// Writes one line of JSON. Figures that are unknown are left out, and latencyMs is missing when
// nothing was relayed.
void Run::printJson() {
    std::vector<double> sorted = latenciesMs_;
    std::sort(sorted.begin(), sorted.end());
    const double computerSeconds = secondsBetween(computersStart_, computersLast_);
    const double phoneSeconds = secondsBetween(phonesStart_, phonesLast_);
    json figures = {
        {"computers", computers_.size()},
        {"phones", phones_.size()},
        {"computersSignedIn", computersSignedIn_},
        {"phonesSignedIn", phonesSignedIn_},
        {"computerSignInsPerSecond", computerSeconds > 0 ? computersSignedIn_ / computerSeconds : 0.0},
        {"phoneSignInsPerSecond", phoneSeconds > 0 ? phonesSignedIn_ / phoneSeconds : 0.0},
        {"paired", phonesPaired_},
        {"sessions", sessionsUp_},
        {"byes", byes_},
        {"steadySent", steadySent_},
        {"relayed", latenciesMs_.size()},
        {"notRelayed", lost_},
        {"errors", errors_},
    };
    if (!sorted.empty()) {
        figures["latencyMs"] = {{"p50", percentile(sorted, 0.5)}, {"p99", percentile(sorted, 0.99)}, {"max", sorted.back()}};
    }
    figures["servers"] = json::array();
    for (const auto& server : servers_) {
        json entry = {{"url", server.address.url}, {"connections", server.connections}};
        if (server.pid) entry["pid"] = *server.pid;
        const auto values = figuresOf(server);
        if (values.signInCpu) entry["signInCpuPercent"] = *values.signInCpu;
        if (values.steadyCpu) entry["steadyCpuPercent"] = *values.steadyCpu;
        if (values.residentMB) entry["residentMB"] = *values.residentMB;
        if (values.bytesPerConnection) entry["bytesPerConnection"] = *values.bytesPerConnection;
        figures["servers"].push_back(entry);
    }
    std::printf("%s\n", figures.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

// Returns 2 when the server list is rejected, 0 on full success, and 1 otherwise.
int run(const Options& options) {
    Run run(options);
    return run.execute();
}

}  // namespace Kovra::LoadTest
