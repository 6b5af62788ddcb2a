/*
 * Exercises the agent's phone pairing window and device removal through the AgentFixture fakes.
 * Tests open the window from the status menu and read the one-time secret back out of the QR
 * code's URL. They then feed pair-request messages, whose proof is built with pairProof, in
 * through server(). Sent messages are drained with takeSent(), so each check sees only what was
 * sent since the previous drain; log lines and saved lists are cleared before the step under test
 * for the same reason. Each test starts with two stored phones, a third phone plays the newcomer,
 * and time moves only through advance().
 */
#include "AgentFixture.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <utility>

using namespace Kovra;
using namespace Kovra::Testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Copies every character except a '%' that has at least two characters after it; those two are
// read as a hex byte and skipped, so "a%20b" becomes "a b". A '%' in the last two positions is
// kept as it is.
std::string percentDecode(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The query items of a URL, in order, decoded.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    // With no '?', find returns npos, npos + 1 wraps to 0, and the whole string is parsed as the
    // query.
    auto rest = std::string_view(url).substr(url.find('?') + 1);
    while (!rest.empty()) {
        const auto item = rest.substr(0, rest.find('&'));
        // An item without '=' makes equals npos, so its name is the whole item and substr(npos +
        // 1) also yields the whole item as its value.
        const auto equals = item.find('=');
        items.emplace_back(std::string(item.substr(0, equals)), percentDecode(item.substr(equals + 1)));
        // The min keeps the last item, which has no trailing '&', from removing past the end of
        // the view.
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    }
    return items;
}

// Every test begins with two stored phones (added on days 1 and 2); the third phone, added on day
// 3, is the one that asks to pair.
struct PairingTest : AgentFixture {
    Phone ali{"Ali'nin iPhone'u", day(1)};
    Phone zeynep{"Zeynep", day(2)};
    Phone newPhone{"Deniz'in iPhone'u", day(3)};

    // Seeds the fake store before the agent is made, so the agent loads these two devices in this
    // order.
    void SetUp() override { store->devices = {ali.device, zeynep.device}; }

    // The newest view is the current pairing window; after a reopen, older views stay in
    // ui->views.
    FakePairingView& view() { return *ui->views.back(); }

    void open() { ASSERT_TRUE(ui->choose("iPhone ekle…")); }

    // The one-time secret the open window's QR code carries.
    Bytes secret() {
        // Returns an empty Bytes when the URL has no "s" item or its value is not valid base64url,
        // so a proof made from it cannot match.
        for (const auto& [name, value] : queryItems(view().content.url)) {
            if (name == "s") return dataFromBase64URL(value).value_or(Bytes{});
        }
        return {};
    }

    // A pair request as the phone sends it after reading the code: proof over its key and name.
    Json request(const std::string& id, const std::string& key, const std::string& name, const Bytes& secretUsed) {
        // The proof binds the secret to this agent's key id, the phone key and the phone name, so
        // changing any one of them after the fact breaks it.
        return {{"type", "pair-request"},
                {"request", id},
                {"key", key},
                {"name", name},
                {"mac", pairProof(secretUsed, agent->keys().id(), key, name)}};
    }
    // Uses the secret of the window that is open now; call it only after open().
    Json request(const std::string& id, const Phone& phone) {
        return request(id, phone.keys.publicKey(), phone.device.name, secret());
    }

    // The rejection carries no other fields, so ElementsAre(rejected(id)) also checks that nothing
    // more is added.
    static Json rejected(const std::string& id) { return {{"type", "pair-result"}, {"request", id}, {"ok", false}}; }
};

// Without signIn() the agent has no server, so choosing the menu item only explains the problem.
TEST_F(PairingTest, WhileSignedOutOnlyTheAlertShows) {
    makeAgent();
    agent->installStatusItem();
    open();
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].alert,
              (Alert{"Sunucuya bağlı değil",
                     "Mac, Kovra sunucusuna bağlanamadı. İnternet bağlantısını kontrol edip tekrar dene.", {}}));
    // Dismissing the alert must not open a pairing window afterwards or send anything.
    ui->answer(0);
    EXPECT_THAT(ui->views, IsEmpty());
    EXPECT_FALSE(agent->pairingOpen());
    EXPECT_THAT(sentMessages(), IsEmpty());
}

// The window lasts 300 seconds; the server is told when it opens and when it closes, and nothing
// in between.
TEST_F(PairingTest, TheWindowShowsTheCodeAndCountsDownToItsClose) {
    signIn();
    open();
    // takeSent() also clears the sent list, so the checks further down see only later messages.
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "pairing-open"}, {"seconds", 300}}));
    EXPECT_THAT(logs.lines, ElementsAre("kovra: pairing open for 300s"));

    ASSERT_EQ(ui->views.size(), 1u);
    const auto& content = view().content;
    EXPECT_EQ(content.title, "iPhone ekle");
    EXPECT_EQ(content.heading, "iPhone'daki Kovra ile okut");
    EXPECT_EQ(content.explanation,
              "Kod 5 dakika ve tek bir iPhone için geçerli. Okuttuktan sonra bu Mac'te onay isteyeceğim.");
    EXPECT_EQ(content.url.rfind("kovra://pair?", 0), 0u);
    const auto items = queryItems(content.url);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"v", "1"}));
    EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"k", agent->keys().publicKey()}));
    EXPECT_EQ(items[2].first, "s");
    // 32 secret bytes are 256 bits, and at 6 bits per base64url character without padding that
    // takes 43 characters, which the next line decodes back to 32 bytes.
    EXPECT_EQ(items[2].second.size(), 43u);
    EXPECT_EQ(secret().size(), 32u);
    EXPECT_EQ(items[3], (std::pair<std::string, std::string>{"n", "Ayşe'nin Bilgisayarı"}));
    EXPECT_EQ(items[4], (std::pair<std::string, std::string>{"h", "signal.example.net"}));
    EXPECT_EQ(content.qr, QrCode::encode(content.url));

    // One countdown label per whole second left: 5:00 at open, 4:59 after 1s, and after 1 + 298 =
    // 299s the 300th label, 0:01.
    EXPECT_THAT(view().countdowns, ElementsAre("5:00"));
    advance(1s);
    EXPECT_EQ(view().countdowns.back(), "4:59");
    advance(298s);
    EXPECT_EQ(view().countdowns.back(), "0:01");
    EXPECT_EQ(view().countdowns.size(), 300u);
    EXPECT_TRUE(agent->pairingOpen());
    EXPECT_THAT(takeSent(), IsEmpty());

    // At 300s less than one second remains, so the window closes instead of showing 0:00.
    advance(1s);  // under one second left
    EXPECT_EQ(view().closes, 1);
    EXPECT_FALSE(agent->pairingOpen());
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "pairing-close"}}));

    // The countdown has stopped; a correct proof that comes now is refused.
    const auto spent = secret();
    advance(1s);
    EXPECT_EQ(view().countdowns.size(), 300u);
    logs.lines.clear();
    // The secret was correct while the window was open; once it is closed, the same proof gets the
    // same rejection and log line as a wrong one.
    server(request("r-301", newPhone.keys.publicKey(), newPhone.device.name, spent));
    EXPECT_THAT(takeSent(), ElementsAre(rejected("r-301")));
    EXPECT_THAT(logs.lines, ElementsAre("kovra: pairing request rejected (bad proof or window closed)"));
    EXPECT_THAT(ui->alerts, IsEmpty());
}

// A failed proof leaves the window open and the secret unspent, so the real phone can still pair
// afterwards.
TEST_F(PairingTest, RequestsWithoutAValidProofAreRefusedAndTheWindowStaysOpen) {
    signIn();
    open();
    takeSent();
    const auto current = secret();
    const auto key = newPhone.keys.publicKey();
    const auto name = newPhone.device.name;
    struct Case {
        const char* label;
        Json request;
    };
    // The proof is made for a different name, then the name field is changed back, so key and
    // secret are right but the name does not match.
    auto forName = request("r", key, "Başka bir ad", current);
    forName["name"] = name;  // the proof was made for another name
    auto noProof = request("r", key, name, current);
    noProof["mac"] = "";
    // The four cases cover a mismatched name, a wrong secret, an empty mac and a key that does not
    // parse as a public key; all of them get the same reply.
    const std::vector<Case> cases = {
        {"proof for another name", forName},
        {"proof from another secret", request("r", key, name, randomBytes(32))},
        {"no proof", noProof},
        {"a key that is no public key", request("r", "bm90IGEga2V5", name, current)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logs.lines.clear();
        server(c.request);
        // Every case uses the request id "r", and the rejection echoes it.
        EXPECT_THAT(takeSent(), ElementsAre(rejected("r")));
        EXPECT_THAT(logs.lines, ElementsAre("kovra: pairing request rejected (bad proof or window closed)"));
        EXPECT_EQ(view().closes, 0);
        EXPECT_TRUE(agent->pairingOpen());
    }
    EXPECT_THAT(ui->alerts, IsEmpty());
}

// A correct proof closes the window at once and spends the secret; the phone is stored only after
// the user allows it in the alert.
TEST_F(PairingTest, AValidRequestSpendsTheSecretAndAnAcceptedPhoneIsStoredAndSigned) {
    signIn();
    open();
    takeSent();
    const auto valid = request("r-1", newPhone);
    server(valid);
    EXPECT_EQ(view().closes, 1);
    EXPECT_FALSE(agent->pairingOpen());
    EXPECT_THAT(takeSent(), IsEmpty());  // the server is not told that the window closed
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].alert,
              (Alert{"\u201CDeniz'in iPhone'u\u201D bu Mac'i kontrol edebilsin mi?",
                     "İzin verirsen bu iPhone, Kovra ile ekranını görebilir, sesini duyabilir, fare ve klavyeyi "
                     "kullanabilir. İstediğin zaman menü çubuğundaki Kovra simgesinden kaldırabilirsin.",
                     {"İzin ver", "Reddet"}}));

    // The same proof again, while the user is still deciding.
    auto again = valid;
    // Only the request id changes; because the first request spent the secret, this one is
    // rejected and no second alert appears.
    again["request"] = "r-2";
    server(again);
    EXPECT_THAT(takeSent(), ElementsAre(rejected("r-2")));
    EXPECT_EQ(ui->alerts.size(), 1u);

    logs.lines.clear();
    // Cleared so the checks below see only what saving after the answer writes.
    store->saved.clear();
    const auto before = rebuilds();
    // Answer 0 is the first button, which allows the phone.
    ui->answer(0);
    const auto added = PairedDevice::make(newPhone.keys.publicKey(), newPhone.device.name, queue.wallNow());
    EXPECT_THAT(agent->devices(), ElementsAre(ali.device, zeynep.device, added));
    // Two saves follow the answer: the list without the new phone, then with it appended at the
    // end.
    EXPECT_THAT(store->saved, ElementsAre(std::vector<PairedDevice>{ali.device, zeynep.device},
                                          std::vector<PairedDevice>{ali.device, zeynep.device, added}));
    EXPECT_EQ(rebuilds(), before + 2);
    EXPECT_EQ(menu().items[3].submenu.back().title, "Deniz'in iPhone'u — kaldır…");

    const auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "pair-result");
    EXPECT_EQ(sent[0]["request"], "r-1");
    EXPECT_EQ(sent[0]["ok"], true);
    EXPECT_EQ(sent[0]["name"], "Ayşe'nin Bilgisayarı");
    // The signature must verify under the agent's public key over allowMessage for the agent id
    // and the new phone's key.
    EXPECT_TRUE(verify(agent->keys().publicKey(), allowMessage(agent->keys().id(), newPhone.keys.publicKey()),
                       sent[0]["sig"].get<std::string>()));
    // The log names the phone and the first 8 characters of its device id.
    EXPECT_THAT(logs.lines, ElementsAre("kovra: paired Deniz'in iPhone'u (" + added.id.substr(0, 8) + ")"));

    // The new phone is admitted from now on.
    server({{"type", "viewer-joined"}, {"device", added.id}});
    // A viewer-joined for the newly paired id now starts a session.
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(PairingTest, TheComputerNameFallsBackToMac) {
    // An empty computer name makes the agent use "Mac", both in the code's "n" item and in the
    // name field of pair-result.
    computer = "";
    signIn();
    open();
    EXPECT_EQ(queryItems(view().content.url)[3].second, "Mac");
    server(request("r", newPhone));
    takeSent();
    ui->answer(0);
    EXPECT_EQ(takeSent().at(0)["name"], "Mac");
}

TEST_F(PairingTest, ADeclinedPairingIsReportedAndClosed) {
    signIn();
    open();
    server(request("r-1", newPhone));
    takeSent();
    logs.lines.clear();
    store->saved.clear();
    ui->answer(1);  // "Reddet", or the alert closed without an answer
    EXPECT_THAT(logs.lines, ElementsAre("kovra: pairing declined for Deniz'in iPhone'u"));
    // Unlike an accepted request, a declined one tells the server both that the request failed and
    // that the window closed.
    EXPECT_THAT(takeSent(), ElementsAre(rejected("r-1"), Json{{"type", "pairing-close"}}));
    EXPECT_THAT(agent->devices(), ElementsAre(ali.device, zeynep.device));
    EXPECT_THAT(store->saved, IsEmpty());
}

// Pairing an already stored key counts as a new pairing: the old entry is dropped and a fresh one
// is appended.
TEST_F(PairingTest, RePairingAPhoneMovesItToTheEndWithItsNewName) {
    signIn();
    open();
    // Uses the first stored phone's key with a new name and the current window's secret.
    server(request("r", ali.keys.publicKey(), "Ali'nin yeni iPhone'u", secret()));
    ui->answer(0);
    ASSERT_EQ(agent->devices().size(), 2u);
    EXPECT_EQ(agent->devices()[0], zeynep.device);
    EXPECT_EQ(agent->devices()[1].id, ali.device.id);
    EXPECT_EQ(agent->devices()[1].name, "Ali'nin yeni iPhone'u");
    // The added date is the pairing time now; only its added field is compared, so the empty key
    // and name passed here do not matter.
    EXPECT_EQ(agent->devices()[1].added, PairedDevice::make("", "", queue.wallNow()).added);
    // The first save already holds the list without the re-paired phone, and the last save matches
    // the final list.
    EXPECT_THAT(store->saved.front(), ElementsAre(zeynep.device));
    EXPECT_EQ(store->saved.back(), agent->devices());
}

// Only the window that is open now can close the pairing, and pairing-close is sent only while
// signed in.
TEST_F(PairingTest, ClosingTheWindowTellsTheServerOnlyForTheCurrentWindowAndWhileSignedIn) {
    signIn();
    open();
    const auto firstSecret = secret();
    auto first = ui->views.back();
    // Opening again closes the first view and sends a second pairing-open with a full 300 seconds.
    open();  // a new code replaces the first
    EXPECT_EQ(first->closes, 1);
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "pairing-open"}, {"seconds", 300}},
                                        Json{{"type", "pairing-open"}, {"seconds", 300}}));
    first->closeByUser();  // a late close of the replaced window
    EXPECT_TRUE(agent->pairingOpen());
    EXPECT_THAT(takeSent(), IsEmpty());
    // The replaced window's secret was dropped along with it, so its proof is rejected even though
    // a window is open.
    server(request("r-old", newPhone.keys.publicKey(), newPhone.device.name, firstSecret));
    EXPECT_THAT(takeSent(), ElementsAre(rejected("r-old")));

    // Closing the current window by hand ends pairing and sends pairing-close.
    view().closeByUser();
    EXPECT_FALSE(agent->pairingOpen());
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "pairing-close"}}));
    advance(2s);
    // Only the opening 5:00 label exists; nothing more is added after the close.
    EXPECT_EQ(view().countdowns.size(), 1u);  // the countdown stopped with it

    open();
    // Failing the connection and running the queue leaves the agent signed out while the window is
    // open.
    transport->last()->fail("connection reset");
    queue.runPending();
    takeSent();
    view().closeByUser();
    EXPECT_FALSE(agent->pairingOpen());
    // Signed out, closing the window sends nothing.
    EXPECT_THAT(takeSent(), IsEmpty());
}

// After a reconnect the time left is sent again, but never less than 30 seconds.
TEST_F(PairingTest, AnOpenWindowIsAnnouncedAgainAfterSignInWithAtLeastThirtySeconds) {
    struct Case {
        std::chrono::milliseconds waitBeforeDrop;  // the reconnect adds one second
        int announced;
    };
    signIn();
    // 287s plus the one-second reconnect is 288s elapsed, leaving 12s, which is raised to 30;
    // 98.3s plus 1s leaves 200.7s, sent as 200.
    for (const auto& c : {Case{287s, 30}, Case{98300ms, 200}}) {
        SCOPED_TRACE(c.announced);
        open();
        advance(c.waitBeforeDrop);
        takeSent();
        reconnectAndSignIn();
        EXPECT_EQ(view().closes, 0);  // the window outlives the connection
        const auto sent = takeSent();
        ASSERT_FALSE(sent.empty());
        // The announcement is the last message of the sign-in.
        EXPECT_EQ(sent.back(), (Json{{"type", "pairing-open"}, {"seconds", c.announced}}));
        view().closeByUser();
        takeSent();
    }
    // Nothing is announced once it is closed.
    reconnectAndSignIn();
    // After the window is closed, no reconnect message may be a pairing-open.
    for (const auto& message : takeSent()) EXPECT_NE(message["type"], "pairing-open");
}

// Removal is confirmed in an alert first, sends a revoke, and closes a live session only when it
// belongs to the removed device.
TEST_F(PairingTest, RemovingADeviceAsksFirstAndEndsOnlyItsOwnLiveSession) {
    signIn();
    server({{"type", "viewer-joined"}, {"device", ali.device.id}});
    auto session = sessions.back();

    // Each removal item is titled with the device name followed by " — kaldır…".
    ASSERT_TRUE(ui->choose("Zeynep — kaldır…"));
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].alert,
              (Alert{"\u201CZeynep\u201D kaldırılsın mı?",
                     "Bu iPhone artık bu Mac'e bağlanamaz. Tekrar kullanmak için yeniden eşleştirmen gerekir.",
                     {"Kaldır", "Vazgeç"}}));
    // Answer 1, the second button, cancels: nothing is removed, saved or sent.
    ui->answer(1);  // "Vazgeç"
    EXPECT_EQ(agent->devices().size(), 2u);
    EXPECT_THAT(store->saved, IsEmpty());
    EXPECT_THAT(takeSent(), IsEmpty());

    logs.lines.clear();
    ASSERT_TRUE(ui->choose("Zeynep — kaldır…"));
    ui->answer(0);
    EXPECT_THAT(agent->devices(), ElementsAre(ali.device));
    EXPECT_THAT(store->saved, ElementsAre(std::vector<PairedDevice>{ali.device}));
    // The server gets a revoke for the removed device id.
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "revoke"}, {"device", zeynep.device.id}}));
    EXPECT_THAT(logs.lines, ElementsAre("kovra: removed Zeynep"));
    // The live session belongs to the other phone, so it stays open and the status line still
    // names that phone.
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(statusLine(), "Kovra — Ali'nin iPhone'u bağlı");

    const auto before = rebuilds();
    ASSERT_TRUE(ui->choose("Ali'nin iPhone'u — kaldır…"));
    ui->answer(0);
    // Removing the device of the live session closes that session and empties the slot.
    EXPECT_EQ(session->closes, 1);
    EXPECT_EQ(slot->session(), nullptr);
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "revoke"}, {"device", ali.device.id}}));
    EXPECT_EQ(rebuilds(), before + 2);  // the list, then the ended session
    EXPECT_EQ(statusLine(), "Kovra — Hazır");
    // With no devices left, the submenu shows only its disabled placeholder.
    EXPECT_EQ(menu().items[3].submenu.front().title, "Henüz yok");

    // The removed phone is no longer admitted.
    server({{"type", "viewer-joined"}, {"device", ali.device.id}});
    // The revoked id is refused with a bye whose reason is not_paired.
    EXPECT_THAT(takeSent(), ElementsAre(Json{{"type", "bye"}, {"reason", "not_paired"}, {"device", ali.device.id}}));
}

TEST_F(PairingTest, RemovingNeedsAKnownDeviceId) {
    signIn();
    // Neither a missing id nor an id that is not stored asks the user anything.
    agent->removeDevice(std::nullopt);
    agent->removeDevice(std::string("unknown"));
    EXPECT_THAT(ui->alerts, IsEmpty());
}

}  // namespace
