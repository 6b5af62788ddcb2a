#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "RemoteAgentCore/DictationPhase.h"
#include "RemoteAgentCore/Key.h"
#include "RemoteAgentCore/MediaKey.h"
#include "RemoteAgentCore/Modifier.h"

namespace Kovra {

// One command from the phone on the control channel, fully validated: numbers are already
// clamped into their ranges and lengths checked, so consumers never check again.
struct ControlCommand {
    enum class Button { left, right };
    enum class SwipePhase { begin, change, end, cancel };
    enum class AppAction { activate, hide, minimize, quit, forceQuit };

    // Exact, case-sensitive wire names ("left", "change", "forcequit", ...).
    static std::optional<Button> buttonFromRaw(std::string_view raw);
    static std::optional<SwipePhase> swipePhaseFromRaw(std::string_view raw);
    static std::optional<AppAction> appActionFromRaw(std::string_view raw);
    static std::string_view rawValue(Button button);
    static std::string_view rawValue(SwipePhase phase);
    static std::string_view rawValue(AppAction action);

    // Larger messages are dropped before any JSON decoding.
    static constexpr std::size_t maxMessageBytes = 240000;
    // Limits in characters (extended grapheme clusters).
    static constexpr std::size_t maxTextLength = 500;
    static constexpr std::size_t maxClipboardLength = 50000;

    // Position as fractions 0...1 of the main display.
    struct Move {
        double x, y;
        bool operator==(const Move&) const = default;
    };
    // Relative motion in points, each axis within -500...500.
    struct MoveBy {
        double dx, dy;
        bool operator==(const MoveBy&) const = default;
    };
    // Press at the position when one is given (both or neither), else where the pointer is.
    struct Down {
        Button button;
        std::optional<double> x, y;
        bool operator==(const Down&) const = default;
    };
    struct Up {
        Button button;
        std::optional<double> x, y;
        bool operator==(const Up&) const = default;
    };
    struct Click {
        Button button;
        std::optional<double> x, y;
        int count;  // 1...3
        bool operator==(const Click&) const = default;
    };
    // Pixels, each axis within -2000...2000.
    struct Scroll {
        double dx, dy;
        bool operator==(const Scroll&) const = default;
    };
    struct Text {
        std::string text;  // 1...maxTextLength characters
        bool operator==(const Text&) const = default;
    };
    struct KeyPress {
        Key key;
        std::set<Modifier> modifiers;
        bool operator==(const KeyPress&) const = default;
    };
    struct Media {
        MediaKey key;
        bool operator==(const Media&) const = default;
    };
    // True: the phone draws the pointer, so the video leaves it out.
    struct LocalCursor {
        bool on;
        bool operator==(const LocalCursor&) const = default;
    };
    struct Dictation {
        DictationPhase phase;
        bool operator==(const Dictation&) const = default;
    };
    struct Clipboard {
        std::string text;  // 1...maxClipboardLength characters
        bool paste;
        bool operator==(const Clipboard&) const = default;
    };
    struct ClipboardSync {
        bool on;
        bool operator==(const ClipboardSync&) const = default;
    };
    struct Debug {
        std::string text;  // 1...300 characters
        bool operator==(const Debug&) const = default;
    };
    struct Audio {
        bool on;
        bool operator==(const Audio&) const = default;
    };
    struct Swipe {
        SwipePhase phase;
        bool vertical;
        double progress;  // -3...3
        double velocity;  // -50...50
        bool operator==(const Swipe&) const = default;
    };
    struct App {
        AppAction action;
        std::int32_t pid;  // >= 1
        bool operator==(const App&) const = default;
    };
    struct Launch {
        std::string bundleID;
        bool operator==(const Launch&) const = default;
    };
    struct Icon {
        std::string bundleID;
        bool operator==(const Icon&) const = default;
    };
    struct ListApps {
        bool operator==(const ListApps&) const = default;
    };
    struct ListInstalled {
        bool operator==(const ListInstalled&) const = default;
    };

    std::variant<Move, MoveBy, Down, Up, Click, Scroll, Text, KeyPress, Media, LocalCursor, Dictation, Clipboard,
                 ClipboardSync, Debug, Audio, Swipe, App, Launch, Icon, ListApps, ListInstalled>
        value;

    // Decodes one text message; nothing for anything oversized, malformed or out of the
    // vocabulary. Never throws, never logs, keeps no state: safe on any thread.
    static std::optional<ControlCommand> parse(std::string_view bytes);

    // Every "t" that parse knows ("rmove", "move", ..., "installed"); any other is refused.
    static std::span<const std::string_view> wireTypes();

    // 1...200 characters: an ASCII letter or digit, then ASCII letters, digits, ".", "-", "_".
    static bool isValidBundleID(std::string_view bundleID);

    // "move", "moveBy", ..., "listInstalled": the name of the case held.
    std::string_view caseName() const;

    bool operator==(const ControlCommand&) const = default;
};

}  // namespace Kovra
