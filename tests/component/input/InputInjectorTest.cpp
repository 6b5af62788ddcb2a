#include "input/InputInjector.h"
#include "input/RecordingEventPoster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kovra;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Button = ControlCommand::Button;

namespace {

struct Injector : ::testing::Test {
    Injector() {
        auto recorder = std::make_unique<RecordingEventPoster>();
        poster = recorder.get();
        injector = std::make_unique<InputInjector>(std::move(recorder));
    }

    void send(ControlCommand::Move c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::MoveBy c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Down c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Up c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Click c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Scroll c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Text c) { injector->handle(ControlCommand{c}); }
    void send(ControlCommand::Media c) { injector->handle(ControlCommand{c}); }
    void key(const char* name, std::set<Modifier> modifiers = {}) {
        injector->handle(ControlCommand{ControlCommand::KeyPress{*Key::named(name), std::move(modifiers)}});
    }
    std::vector<std::string> events() const { return poster->describe(); }

    RecordingEventPoster* poster;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(Injector, MovesMapFractionsOntoTheLastPointOfTheMainDisplay) {
    struct Case {
        DisplayRect bounds;
        double x, y;
        Point expected;
    };
    const std::vector<Case> cases{
        {{0, 0, 1440, 900}, 1, 1, {1439, 899}},
        {{0, 0, 1440, 900}, 0.5, 0.5, {719.5, 449.5}},
        {{0, 0, 1440, 900}, 0, 0, {0, 0}},
        // A main display that does not start at the origin of the global space.
        {{1920, 200, 1280, 1024}, 0, 1, {1920, 1223}},
    };
    for (const Case& c : cases) {
        poster->events.clear();
        poster->bounds = c.bounds;
        send(ControlCommand::Move{c.x, c.y});
        ASSERT_EQ(poster->events.size(), 1u);
        const auto& event = std::get<MouseEvent>(poster->events[0]);
        EXPECT_EQ(event, (MouseEvent{MouseEventType::moved, c.expected, 0, std::nullopt}))
            << c.x << "," << c.y << " on " << c.bounds.minX << "," << c.bounds.minY;
    }
}

TEST_F(Injector, RelativeMovesStartAtThePointerAndStayOnTheMainDisplay) {
    poster->pointer = Point{100, 100};
    send(ControlCommand::MoveBy{5000, -5000});
    send(ControlCommand::MoveBy{-3, 2.5});
    EXPECT_THAT(events(), ElementsAre("mouse 5 b0 (1439,0)", "mouse 5 b0 (1436,2.5)"));

    // A pointer that cannot be read counts as the origin; the bounds are read for every command.
    poster->events.clear();
    poster->pointer.reset();
    poster->bounds = {-500, 10, 400, 300};
    const int readsBefore = poster->boundsReads;
    send(ControlCommand::MoveBy{10, -20});
    EXPECT_THAT(events(), ElementsAre("mouse 5 b0 (-101,10)"));
    EXPECT_EQ(poster->boundsReads, readsBefore + 1);
}

TEST_F(Injector, HeldButtonsTurnMovesIntoDragsOfThatButtonWithTheLeftWinning) {
    poster->pointer = Point{10, 20};
    send(ControlCommand::Down{Button::left, std::nullopt, std::nullopt});
    send(ControlCommand::Move{0, 0});
    send(ControlCommand::Up{Button::left, 1, 1});
    send(ControlCommand::Move{0.5, 0.5});
    EXPECT_THAT(events(), ElementsAre("mouse 1 b0 (10,20) n1", "mouse 6 b0 (0,0)", "mouse 2 b0 (1439,899) n1",
                                      "mouse 5 b0 (719.5,449.5)"));

    poster->events.clear();
    send(ControlCommand::Down{Button::right, 0, 0});
    send(ControlCommand::MoveBy{5, 5});
    send(ControlCommand::Down{Button::left, std::nullopt, std::nullopt});
    send(ControlCommand::MoveBy{5, 5});
    send(ControlCommand::Up{Button::left, std::nullopt, std::nullopt});
    send(ControlCommand::MoveBy{5, 5});
    send(ControlCommand::Up{Button::right, std::nullopt, std::nullopt});
    send(ControlCommand::MoveBy{5, 5});
    EXPECT_THAT(events(), ElementsAre("mouse 3 b1 (0,0) n1", "mouse 7 b1 (5,5)", "mouse 1 b0 (5,5) n1",
                                      "mouse 6 b0 (10,10)", "mouse 2 b0 (10,10) n1", "mouse 7 b1 (15,15)",
                                      "mouse 4 b1 (15,15) n1", "mouse 5 b0 (20,20)"));
}

TEST_F(Injector, ButtonStateFollowsThePhoneEvenWhenTheEventCannotBeMade) {
    poster->canMake = [](const RecordingEventPoster::Event& event) {
        const auto* mouse = std::get_if<MouseEvent>(&event);
        return !mouse || mouse->type != MouseEventType::leftDown;
    };
    send(ControlCommand::Down{Button::left, 0.5, 0.5});
    send(ControlCommand::Move{0, 0});
    EXPECT_THAT(events(), ElementsAre("mouse 6 b0 (0,0)"));
    EXPECT_TRUE(injector->leftDown());
}

TEST_F(Injector, ClicksCarryTheirCountAndMoveFirstOnlyWithAPosition) {
    poster->pointer = Point{300, 200};
    send(ControlCommand::Click{Button::left, std::nullopt, std::nullopt, 2});
    EXPECT_THAT(events(), ElementsAre("mouse 1 b0 (300,200) n2", "mouse 2 b0 (300,200) n2"));

    poster->events.clear();
    send(ControlCommand::Click{Button::right, 1, 0, 3});
    EXPECT_THAT(events(), ElementsAre("mouse 5 b0 (1439,0)", "mouse 3 b1 (1439,0) n3", "mouse 4 b1 (1439,0) n3"));

    // A click leaves the held-button state alone: the drag goes on.
    poster->events.clear();
    send(ControlCommand::Down{Button::left, std::nullopt, std::nullopt});
    send(ControlCommand::Click{Button::right, std::nullopt, std::nullopt, 1});
    send(ControlCommand::MoveBy{1, 1});
    EXPECT_THAT(events(), ElementsAre("mouse 1 b0 (1439,0) n1", "mouse 3 b1 (1439,0) n1", "mouse 4 b1 (1439,0) n1",
                                      "mouse 6 b0 (1439,1)"));
}

TEST_F(Injector, ScrollsRoundHalvesAwayFromZeroVerticalFirst) {
    send(ControlCommand::Scroll{-0.5, 2.5});
    send(ControlCommand::Scroll{0.4, -2.5});
    send(ControlCommand::Scroll{-2000, 2000});
    EXPECT_THAT(events(), ElementsAre("scroll v3 h-1", "scroll v-3 h0", "scroll v2000 h-2000"));
}

TEST_F(Injector, KeysCarryModifierAndImplicitFlagsOnDownAndUp) {
    key("left", {Modifier::cmd});
    key("a");
    key("HOME", {Modifier::shift, Modifier::ctrl});
    key("v", {Modifier::alt, Modifier::cmd});
    EXPECT_THAT(events(), ElementsAre("key 123 down 0xb00000", "key 123 up 0xb00000",  //
                                      "key 0 down 0x0", "key 0 up 0x0",                //
                                      "key 115 down 0x860000", "key 115 up 0x860000",  //
                                      "key 9 down 0x180000", "key 9 up 0x180000"));
}

TEST_F(Injector, MediaKeysAreSystemDefinedDownThenUp) {
    send(ControlCommand::Media{MediaKey::volumeUp});
    send(ControlCommand::Media{MediaKey::playPause});
    send(ControlCommand::Media{MediaKey::brightnessDown});
    EXPECT_THAT(events(), ElementsAre("system 0xa00 8 0xa00 -1", "system 0xb00 8 0xb00 -1",  //
                                      "system 0xa00 8 0x100a00 -1", "system 0xb00 8 0x100b00 -1",
                                      "system 0xa00 8 0x30a00 -1", "system 0xb00 8 0x30b00 -1"));
}

TEST_F(Injector, TextGoesOutOneCharacterPerKeyPairWithLineBreaksAndTabsPressed) {
    injector->typeText("a\te\xcc\x81\n");
    EXPECT_THAT(events(), ElementsAre("key 0 down 0x0 'a'", "key 0 up 0x0 'a'",  //
                                      "key 48 down 0x0", "key 48 up 0x0",        //
                                      "key 0 down 0x0 'e\xcc\x81'", "key 0 up 0x0 'e\xcc\x81'",
                                      "key 36 down 0x0", "key 36 up 0x0"));
    // The accented letter is one pair carrying both code units.
    EXPECT_EQ(poster->only<KeyEvent>()[4].text, u"e\u0301");
}

TEST_F(Injector, TextKeepsWholeClustersAndTreatsEveryLineBreakAsOneReturn) {
    // CR LF is one character and one Return; an emoji with a skin tone, a family joined by
    // zero-width joiners and a flag are one pair each, with every code unit.
    send(ControlCommand::Text{"1\r\n2\r3\n\n\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"
                              "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
                              "\xf0\x9f\x87\xb9\xf0\x9f\x87\xb7\xc4\x9f"});
    std::vector<std::u16string> downs;
    std::vector<std::uint16_t> codes;
    for (const KeyEvent& event : poster->only<KeyEvent>()) {
        EXPECT_EQ(event.flags, 0u);
        if (!event.down) continue;
        downs.push_back(event.text);
        codes.push_back(event.code);
    }
    EXPECT_THAT(downs, ElementsAre(u"1", u"", u"2", u"", u"3", u"", u"", u"\U0001F44D\U0001F3FD",
                                   u"\U0001F468\u200D\U0001F469\u200D\U0001F467", u"\U0001F1F9\U0001F1F7", u"ğ"));
    EXPECT_THAT(codes, ElementsAre(0, 36, 0, 36, 0, 36, 36, 0, 0, 0, 0));
    EXPECT_EQ(poster->events.size(), 22u);
}

TEST_F(Injector, ReleaseButtonsLiftsWhatIsHeldWhereThePointerIsAndOnlyThat) {
    injector->releaseButtons();
    EXPECT_THAT(events(), IsEmpty());

    send(ControlCommand::Down{Button::right, 0, 0});
    send(ControlCommand::Down{Button::left, std::nullopt, std::nullopt});
    poster->pointer = Point{42, 24};
    poster->events.clear();
    injector->releaseButtons();
    EXPECT_THAT(events(), ElementsAre("mouse 2 b0 (42,24) n1", "mouse 4 b1 (42,24) n1"));

    poster->events.clear();
    injector->releaseButtons();
    send(ControlCommand::MoveBy{1, 0});
    EXPECT_THAT(events(), ElementsAre("mouse 5 b0 (43,24)"));
}

TEST_F(Injector, CommandsThatAreNotInputPostNothing) {
    for (const char* json : {R"({"t":"localcursor","on":true})", R"({"t":"apps"})", R"({"t":"audio","on":false})",
                             R"({"t":"swipe","phase":"end","axis":"h","p":1})", R"({"t":"clip","s":"x"})"}) {
        const std::optional<ControlCommand> command = ControlCommand::parse(json);
        ASSERT_TRUE(command) << json;
        injector->handle(*command);
    }
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_EQ(poster->pointerReads, 0);
}

TEST_F(Injector, DecodedCommandsArriveAsTheirEvents) {
    // The path the dispatcher takes: wire text → command → events.
    for (const char* json : {R"({"t":"click","b":"right","x":0.25,"y":0.5,"n":2})", R"({"t":"key","k":"tab","m":["cmd"]})",
                             R"({"t":"media","k":"mute"})"}) {
        const std::optional<ControlCommand> command = ControlCommand::parse(json);
        ASSERT_TRUE(command) << json;
        injector->handle(*command);
    }
    EXPECT_THAT(events(), ElementsAre("mouse 5 b0 (359.75,449.5)", "mouse 3 b1 (359.75,449.5) n2",
                                      "mouse 4 b1 (359.75,449.5) n2", "key 48 down 0x100000", "key 48 up 0x100000",
                                      "system 0xa00 8 0x70a00 -1", "system 0xb00 8 0x70b00 -1"));
}

}  // namespace
