/*
 * Drives ControlCommand::parse over raw JSON messages and pins either the decoded command or a
 * refusal for every wire type. Rows pair a message with its expected result, nullopt meaning
 * refused, and expectDecodes compares them with ==. Bad optional fields split into two reactions:
 * some refuse the whole message, others fall back to a default. Later tests pin the whole-message
 * byte limit, character limits on text fields, caseName, the wireTypes list and the raw-string
 * round trips of nested enums.
 */
#include "RemoteAgentCore/ControlCommand.h"

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace Kovra {
// gtest finds PrintTo in the argument's namespace, so this overload must sit in Kovra; failure
// messages then show a command by its caseName.
void PrintTo(const ControlCommand& command, std::ostream* os) { *os << command.caseName(); }
}  // namespace Kovra

using namespace Kovra;
using C = ControlCommand;
using Button = C::Button;

namespace {

// One decode row: the message and the result parse must return, nullopt for a refusal.
struct Case {
    std::string json;
    std::optional<C> expected;
};

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

void expectDecodes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The trace keeps only the first 200 bytes of long inputs plus an ellipsis, so the limit
        // cases built with repeat stay readable.
        SCOPED_TRACE(c.json.size() > 200 ? c.json.substr(0, 200) + "..." : c.json);
        EXPECT_EQ(C::parse(c.json), c.expected);
    }
}

constexpr auto none = std::nullopt;
const std::set<Modifier> noModifiers;

}  // namespace

TEST(ControlCommand, PointerCommands) {
    // Move clamps to 0..1 (1.5 gives 1, -2 gives 0), rmove to ±500 and scroll to ±2000; a required
    // number that is missing, a string, null, a Boolean or infinite refuses. Click needs x and y
    // together or neither, and a string button of exactly left or right; n drops its fraction and
    // clamps to 1..3 (2.9 gives 2, 0 gives 1), and a non-number n means 1. A non-string or null
    // button falls back to left instead of refusing.
    expectDecodes({
        {R"({"t":"move","x":0.25,"y":0.5})", C{C::Move{0.25, 0.5}}},
        {R"({"t":"move","x":1.5,"y":-2})", C{C::Move{1, 0}}},
        {R"({"t":"move","x":0.5})", none},
        {R"({"t":"move","x":"0.5","y":0.5})", none},
        {R"({"t":"move","x":null,"y":0.5})", none},
        {R"({"t":"move","x":true,"y":0.5})", none},  // a Boolean is not a number
        {R"({"t":"move","x":1e400,"y":0.5})", none},  // overflows to infinity
        {R"({"t":"rmove","dx":900,"dy":-3})", C{C::MoveBy{500, -3}}},
        {R"({"t":"rmove","dx":-900.5,"dy":3.25})", C{C::MoveBy{-500, 3.25}}},
        {R"({"t":"rmove","dx":1})", none},
        {R"({"t":"scroll","dx":0,"dy":-5000})", C{C::Scroll{0, -2000}}},
        {R"({"t":"scroll","dx":2500.5,"dy":12})", C{C::Scroll{2000, 12}}},
        {R"({"t":"scroll","dy":1})", none},

        {R"({"t":"click"})", C{C::Click{Button::left, none, none, 1}}},
        {R"({"t":"click","b":"right","x":0.25,"y":0.5,"n":2})", C{C::Click{Button::right, 0.25, 0.5, 2}}},
        {R"({"t":"click","x":0.5})", none},
        {R"({"t":"click","y":0.5})", none},
        {R"({"t":"click","x":0.5,"y":null})", none},
        {R"({"t":"click","b":"middle"})", none},
        {R"({"t":"click","b":"Left"})", none},
        {R"({"t":"click","n":7})", C{C::Click{Button::left, none, none, 3}}},
        {R"({"t":"click","n":0})", C{C::Click{Button::left, none, none, 1}}},
        {R"({"t":"click","n":2.9})", C{C::Click{Button::left, none, none, 2}}},
        {R"({"t":"click","n":-4})", C{C::Click{Button::left, none, none, 1}}},
        {R"({"t":"click","n":1e300})", C{C::Click{Button::left, none, none, 3}}},
        {R"({"t":"click","n":"2"})", C{C::Click{Button::left, none, none, 1}}},
        {R"({"t":"down","b":3})", C{C::Down{Button::left, none, none}}},
        {R"({"t":"down","b":"right","x":2,"y":-1})", C{C::Down{Button::right, 1, 0}}},
        {R"({"t":"up","b":null})", C{C::Up{Button::left, none, none}}},
        {R"({"t":"up","b":"right","x":0.1,"y":0.9})", C{C::Up{Button::right, 0.1, 0.9}}},
    });
}

TEST(ControlCommand, KeyboardAndTextCommands) {
    // Key::named keeps these rows independent of the codes behind the names; other rows pin codes
    // 36, 111 and 122 directly.
    const Key tab = *Key::named("tab");
    const Key a = *Key::named("a");
    // Key names accept the capitalized Return and F1, while modifiers and media names match
    // lowercase only. Modifiers form a set, so repeats collapse; an unknown modifier refuses, but
    // an m that is not an array, or an array holding a non-string, is dropped whole. An unknown
    // key such as f13 or a missing k refuses, as does text that is empty or not a string.
    expectDecodes({
        {R"({"t":"text","s":"héllo 👋"})", C{C::Text{"héllo 👋"}}},
        {R"({"t":"text","s":""})", none},
        {R"({"t":"text"})", none},
        {R"({"t":"text","s":5})", none},
        {R"({"t":"key","k":"Return"})", C{C::KeyPress{Key{36}, noModifiers}}},
        {R"({"t":"key","k":"tab","m":["cmd"]})", C{C::KeyPress{tab, {Modifier::cmd}}}},
        {R"({"t":"key","k":"a","m":["cmd","cmd","shift"]})", C{C::KeyPress{a, {Modifier::cmd, Modifier::shift}}}},
        {R"({"t":"key","k":"a","m":["cmd","meta"]})", none},
        {R"({"t":"key","k":"a","m":["Cmd"]})", none},
        {R"({"t":"key","k":"a","m":"cmd"})", C{C::KeyPress{a, noModifiers}}},
        {R"({"t":"key","k":"a","m":["cmd",1]})", C{C::KeyPress{a, noModifiers}}},
        {R"({"t":"key","k":"a","m":[]})", C{C::KeyPress{a, noModifiers}}},
        {R"({"t":"key","k":"f12"})", C{C::KeyPress{Key{111}, noModifiers}}},
        {R"({"t":"key","k":"F1","m":["shift"]})", C{C::KeyPress{Key{122}, {Modifier::shift}}}},
        {R"({"t":"key","k":"f13"})", none},
        {R"({"t":"key","m":["cmd"]})", none},
        {R"({"t":"media","k":"volup"})", C{C::Media{MediaKey::volumeUp}}},
        {R"({"t":"media","k":"brightdown"})", C{C::Media{MediaKey::brightnessDown}}},
        {R"({"t":"media","k":"VolUp"})", none},
    });
}

TEST(ControlCommand, SwitchesClipboardAndDebug) {
    // The on switches accept only a JSON Boolean. For clip, paste defaults to false and reads any
    // non-Boolean as false; clip and debug refuse an empty string.
    expectDecodes({
        {R"({"t":"localcursor","on":true})", C{C::LocalCursor{true}}},
        {R"({"t":"localcursor","on":1})", none},
        {R"({"t":"clipsync","on":false})", C{C::ClipboardSync{false}}},
        {R"({"t":"clipsync","on":"true"})", none},
        {R"({"t":"audio","on":true})", C{C::Audio{true}}},
        {R"({"t":"audio"})", none},
        {R"({"t":"clip","s":"hi"})", C{C::Clipboard{"hi", false}}},
        {R"({"t":"clip","s":"hi","paste":true})", C{C::Clipboard{"hi", true}}},
        {R"({"t":"clip","s":"hi","paste":"yes"})", C{C::Clipboard{"hi", false}}},
        {R"({"t":"clip","s":""})", none},
        {R"({"t":"debug","s":"phone: ok"})", C{C::Debug{"phone: ok"}}},
        {R"({"t":"debug","s":""})", none},
    });
}

// Dictation ids such as utt-1, A9 or 64 letters pass; an underscore, newline, non-ASCII letter,
// empty id or 65th character refuses, as does a missing or capitalized phase. cleanup defaults to
// true, also for non-Booleans. Swipe axis h means not vertical and v vertical, other axes refuse;
// p clamps to ±3 and v to ±50, a missing or non-number v becomes 0, and a missing p refuses.
TEST(ControlCommand, DictationSwipeAndApps) {
    using Phase = DictationPhase;
    using Swipe = C::SwipePhase;
    // pid drops its fraction and must land in 1..2147483647, so 1.9 gives 1 while 0.9, -5,
    // 2147483648, 1e300 and strings refuse. Bundle ids of up to 200 letters, digits, dots,
    // underscores and hyphens pass unless they start with a dot or underscore; empty ids and ones
    // holding a space, newline or non-ASCII letter refuse. apps ignores extra fields.
    expectDecodes({
        {R"({"t":"dictate","id":"utt-1","phase":"start"})", C{C::Dictation{Phase{Phase::Start{"utt-1"}}}}},
        {R"({"t":"dictate","id":"utt-1","phase":"end"})", C{C::Dictation{Phase{Phase::End{"utt-1", true}}}}},
        {R"({"t":"dictate","id":"utt-1","phase":"end","cleanup":false})",
         C{C::Dictation{Phase{Phase::End{"utt-1", false}}}}},
        {R"({"t":"dictate","id":"utt-1","phase":"end","cleanup":"no"})",
         C{C::Dictation{Phase{Phase::End{"utt-1", true}}}}},
        {R"({"t":"dictate","id":"A9","phase":"cancel"})", C{C::Dictation{Phase{Phase::Cancel{"A9"}}}}},
        {R"({"t":"dictate","id":"utt_1","phase":"start"})", none},
        {R"({"t":"dictate","id":"","phase":"start"})", none},
        {R"({"t":"dictate","id":"utt\n","phase":"start"})", none},
        {R"({"t":"dictate","id":"ütt","phase":"start"})", none},
        {R"({"t":"dictate","id":"utt-1","phase":"START"})", none},
        {R"({"t":"dictate","id":"utt-1"})", none},
        {R"({"t":"dictate","id":")" + repeat("a", 64) + R"(","phase":"start"})",
         C{C::Dictation{Phase{Phase::Start{repeat("a", 64)}}}}},
        {R"({"t":"dictate","id":")" + repeat("a", 65) + R"(","phase":"start"})", none},

        {R"({"t":"swipe","phase":"change","axis":"h","p":5,"v":-99})", C{C::Swipe{Swipe::change, false, 3, -50}}},
        {R"({"t":"swipe","phase":"begin","axis":"v","p":-0.5})", C{C::Swipe{Swipe::begin, true, -0.5, 0}}},
        {R"({"t":"swipe","phase":"end","axis":"h","p":1,"v":"fast"})", C{C::Swipe{Swipe::end, false, 1, 0}}},
        {R"({"t":"swipe","phase":"cancel","axis":"x","p":1})", none},
        {R"({"t":"swipe","phase":"Begin","axis":"h","p":1})", none},
        {R"({"t":"swipe","axis":"h","p":1})", none},
        {R"({"t":"swipe","phase":"change","axis":"h"})", none},

        {R"({"t":"app","a":"forcequit","pid":123})", C{C::App{C::AppAction::forceQuit, 123}}},
        {R"({"t":"app","a":"hide","pid":1.9})", C{C::App{C::AppAction::hide, 1}}},
        {R"({"t":"app","a":"quit","pid":2147483647})", C{C::App{C::AppAction::quit, 2147483647}}},
        {R"({"t":"app","a":"forceQuit","pid":123})", none},
        {R"({"t":"app","a":"quit","pid":0})", none},
        {R"({"t":"app","a":"quit","pid":0.9})", none},
        {R"({"t":"app","a":"quit","pid":-5})", none},
        {R"({"t":"app","a":"quit","pid":2147483648})", none},  // does not fit 32 bits
        {R"({"t":"app","a":"quit","pid":1e300})", none},
        {R"({"t":"app","a":"quit","pid":"12"})", none},
        {R"({"t":"launch","bundle":"com.example.App_1-x"})", C{C::Launch{"com.example.App_1-x"}}},
        {R"({"t":"geticon","bundle":"org.gnome.Terminal"})", C{C::Icon{"org.gnome.Terminal"}}},
        {R"({"t":"launch","bundle":".com.example"})", none},
        {R"({"t":"launch","bundle":"_x"})", none},
        {R"({"t":"launch","bundle":""})", none},
        {R"({"t":"launch","bundle":"com example"})", none},
        {R"({"t":"launch","bundle":"com.example\n"})", none},
        {R"({"t":"geticon","bundle":"çom.example"})", none},
        {R"({"t":"launch","bundle":")" + repeat("a", 200) + R"("})", C{C::Launch{repeat("a", 200)}}},
        {R"({"t":"launch","bundle":")" + repeat("a", 201) + R"("})", none},
        {R"({"t":"apps","x":1,"bundle":"?"})", C{C::ListApps{}}},
        {R"({"t":"installed"})", C{C::ListInstalled{}}},
    });
}

TEST(ControlCommand, MalformedMessages) {
    // Refused: empty input, non-objects, a missing, non-string, miscapitalized or unknown t, text
    // after the closing brace, and invalid UTF-8. Whitespace around the object, including a
    // trailing newline, is accepted.
    expectDecodes({
        {"", none},
        {"null", none},
        {"{", none},
        {R"([{"t":"apps"}])", none},
        {R"({})", none},
        {R"({"t":5})", none},
        {R"({"t":"Apps"})", none},
        {R"({"t":"reboot"})", none},
        {R"({"t":"apps"} x)", none},             // trailing garbage
        {"{\"t\":\"text\",\"s\":\"\xff\"}", none},  // not UTF-8
        {"  {\"t\":\"apps\"}\n", C{C::ListApps{}}},
    });
}

// Limits count characters (grapheme clusters), not bytes.
TEST(ControlCommand, TextLimitsCountCharacters) {
    const std::string family = "👨‍👩‍👧";  // 18 bytes, one character
    const std::string accented = "e\xCC\x81";  // e + combining acute
    // Units of 18, 3 and 1 bytes are each one character, so every limit must land on the same
    // count for all three: text allows 500, debug 300 and clip 50000 characters.
    for (const std::string& unit : {family, accented, std::string("a")}) {
        SCOPED_TRACE(unit);
        const auto text = [](const std::string& s) { return R"({"t":"text","s":")" + s + R"("})"; };
        const auto clip = [](const std::string& s) { return R"({"t":"clip","s":")" + s + R"("})"; };
        const auto debug = [](const std::string& s) { return R"({"t":"debug","s":")" + s + R"("})"; };
        EXPECT_TRUE(C::parse(text(repeat(unit, 500))));
        EXPECT_FALSE(C::parse(text(repeat(unit, 501))));
        EXPECT_TRUE(C::parse(debug(repeat(unit, 300))));
        EXPECT_FALSE(C::parse(debug(repeat(unit, 301))));
        // The clip rows run only where 50001 units stay under the byte limit with 32 bytes left
        // for the JSON around them: 18 × 50001 = 900018 is far over 240000, so the family unit
        // skips them and the size check cannot mask the character limit.
        if (unit.size() * 50001 < C::maxMessageBytes - 32) {
            EXPECT_TRUE(C::parse(clip(repeat(unit, 50000))));
            EXPECT_FALSE(C::parse(clip(repeat(unit, 50001))));
        }
    }
}

TEST(ControlCommand, SizeLimitComesFirst) {
    const std::string command = R"({"t":"clip","s":"x"})";
    // Spaces pad the 20-byte command to exactly maxMessageBytes, keeping the JSON valid so only
    // the length decides.
    const std::string atLimit = command + std::string(C::maxMessageBytes - command.size(), ' ');
    ASSERT_EQ(atLimit.size(), 240000u);
    EXPECT_EQ(C::parse(atLimit), (C{C::Clipboard{"x", false}}));
    // One more byte refuses an otherwise valid command, so the limit is inclusive.
    EXPECT_EQ(C::parse(atLimit + " "), std::nullopt);
}

TEST(ControlCommand, CaseNames) {
    // Each row is a minimal decodable message; down and up need no fields because button and
    // position default.
    const std::vector<std::pair<std::string, std::string_view>> cases{
        {R"({"t":"move","x":0,"y":0})", "move"},
        {R"({"t":"rmove","dx":0,"dy":0})", "moveBy"},
        {R"({"t":"down"})", "down"},
        {R"({"t":"up"})", "up"},
        {R"({"t":"click"})", "click"},
        {R"({"t":"scroll","dx":0,"dy":0})", "scroll"},
        {R"({"t":"text","s":"a"})", "text"},
        {R"({"t":"key","k":"a"})", "key"},
        {R"({"t":"media","k":"mute"})", "media"},
        {R"({"t":"localcursor","on":true})", "localCursor"},
        {R"({"t":"dictate","id":"a","phase":"start"})", "dictation"},
        {R"({"t":"clip","s":"a"})", "clipboard"},
        {R"({"t":"clipsync","on":true})", "clipboardSync"},
        {R"({"t":"debug","s":"a"})", "debug"},
        {R"({"t":"audio","on":true})", "audio"},
        {R"({"t":"swipe","phase":"end","axis":"h","p":0})", "swipe"},
        {R"({"t":"app","a":"activate","pid":1})", "app"},
        {R"({"t":"launch","bundle":"a"})", "launch"},
        {R"({"t":"geticon","bundle":"a"})", "icon"},
        {R"({"t":"apps"})", "listApps"},
        {R"({"t":"installed"})", "listInstalled"},
    };
    std::set<std::string> types;
    for (const auto& [json, name] : cases) {
        const auto command = C::parse(json);
        ASSERT_TRUE(command) << json;
        EXPECT_EQ(command->caseName(), name);
        // The wire type is read with nlohmann::json, independently of the decoder under test.
        types.insert(nlohmann::json::parse(json).at("t").get<std::string>());
    }
    // The published list of types is the decoder's own: one per case above, nothing more.
    EXPECT_EQ(std::set<std::string>(C::wireTypes().begin(), C::wireTypes().end()), types);
    // Set equality alone would hide a duplicate in wireTypes; comparing the counts catches it.
    EXPECT_EQ(C::wireTypes().size(), types.size());
}

TEST(ControlCommand, NestedRawValuesMatchExactly) {
    for (auto [raw, action] : {std::pair{"activate", C::AppAction::activate}, {"hide", C::AppAction::hide},
                               {"minimize", C::AppAction::minimize}, {"quit", C::AppAction::quit},
                               {"forcequit", C::AppAction::forceQuit}}) {
        EXPECT_EQ(C::appActionFromRaw(raw), action);
        EXPECT_EQ(C::rawValue(action), raw);
    }
    for (auto [raw, phase] : {std::pair{"begin", C::SwipePhase::begin}, {"change", C::SwipePhase::change},
                              {"end", C::SwipePhase::end}, {"cancel", C::SwipePhase::cancel}}) {
        EXPECT_EQ(C::swipePhaseFromRaw(raw), phase);
        EXPECT_EQ(C::rawValue(phase), raw);
    }
    EXPECT_EQ(C::buttonFromRaw("right"), Button::right);
    EXPECT_EQ(C::rawValue(Button::left), "left");
    // Raw values match case-sensitively, and an empty string maps to nothing.
    EXPECT_EQ(C::buttonFromRaw("RIGHT"), std::nullopt);
    EXPECT_EQ(C::swipePhaseFromRaw(""), std::nullopt);
}
