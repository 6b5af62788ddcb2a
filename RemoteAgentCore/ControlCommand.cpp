#include "RemoteAgentCore/ControlCommand.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Unicode.h"

namespace Kovra {

namespace {

using Json = nlohmann::json;
using Command = ControlCommand;

constexpr std::size_t maxDebugLength = 300;
constexpr std::size_t maxDictationIDLength = 64;
constexpr std::size_t maxBundleIDLength = 200;

// --- Reading members; absent or of another JSON type (null included) reads as nothing.

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> boolMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<double> numberMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<double> finiteMember(const Json& object, const char* key) {
    const auto number = numberMember(object, key);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// --- Clamping.

// 0...1 with every value <= 0 (negative zero included) becoming 0.
double clampUnit(double value) { return value <= 0 ? 0.0 : (value > 1 ? 1.0 : value); }

double clampSymmetric(double value, double limit) { return std::clamp(value, -limit, limit); }

// --- Texts.

bool isASCIIAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Non-empty, within the limit in characters.
bool isTextWithin(const std::string& text, std::size_t limit) {
    return !text.empty() && Unicode::graphemeCountAtMost(text, limit);
}

// One or more ASCII letters, digits and hyphens, at most 64 of them. The whole string must
// match: no trailing line break either. Every accepted string is ASCII without CR LF, so its
// bytes are its characters.
bool isValidDictationID(std::string_view id) {
    if (id.empty() || id.size() > maxDictationIDLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return isASCIIAlphanumeric(c) || c == '-'; });
}

// --- Rules by type.

std::optional<Command> parseMove(const Json& o) {
    const auto x = finiteMember(o, "x");
    const auto y = finiteMember(o, "y");
    if (!x || !y) return std::nullopt;
    return Command{Command::Move{clampUnit(*x), clampUnit(*y)}};
}

std::optional<Command> parseMoveBy(const Json& o) {
    const auto dx = finiteMember(o, "dx");
    const auto dy = finiteMember(o, "dy");
    if (!dx || !dy) return std::nullopt;
    return Command{Command::MoveBy{clampSymmetric(*dx, 500), clampSymmetric(*dy, 500)}};
}

std::optional<Command> parseScroll(const Json& o) {
    const auto dx = finiteMember(o, "dx");
    const auto dy = finiteMember(o, "dy");
    if (!dx || !dy) return std::nullopt;
    return Command{Command::Scroll{clampSymmetric(*dx, 2000), clampSymmetric(*dy, 2000)}};
}

struct Pointer {
    Command::Button button = Command::Button::left;
    std::optional<double> x, y;
};

// Button and optional position shared by "down", "up" and "click". A "b" that is not a
// string counts as absent; a position needs both coordinates.
std::optional<Pointer> parsePointer(const Json& o) {
    Pointer pointer;
    if (const std::string* b = stringMember(o, "b")) {
        const auto button = Command::buttonFromRaw(*b);
        if (!button) return std::nullopt;
        pointer.button = *button;
    }
    if (member(o, "x") || member(o, "y")) {
        const auto x = finiteMember(o, "x");
        const auto y = finiteMember(o, "y");
        if (!x || !y) return std::nullopt;
        pointer.x = clampUnit(*x);
        pointer.y = clampUnit(*y);
    }
    return pointer;
}

std::optional<Command> parseClick(const Json& o) {
    const auto pointer = parsePointer(o);
    if (!pointer) return std::nullopt;
    int count = 1;
    if (const auto n = numberMember(o, "n")) {
        // Integer part clamped to 1...3, compared as a double so that huge values are safe.
        const double whole = std::trunc(*n);
        count = whole >= 3 ? 3 : (whole >= 2 ? 2 : 1);
    }
    return Command{Command::Click{pointer->button, pointer->x, pointer->y, count}};
}

std::optional<Command> parseText(const Json& o) {
    const std::string* s = stringMember(o, "s");
    if (!s || !isTextWithin(*s, Command::maxTextLength)) return std::nullopt;
    return Command{Command::Text{*s}};
}

std::optional<Command> parseKey(const Json& o) {
    const std::string* k = stringMember(o, "k");
    if (!k) return std::nullopt;
    const auto key = Key::named(*k);
    if (!key) return std::nullopt;
    std::set<Modifier> modifiers;
    // Only an array of strings is read; any other "m" means no modifiers.
    const Json* m = member(o, "m");
    if (m && m->is_array() && std::all_of(m->begin(), m->end(), [](const Json& e) { return e.is_string(); })) {
        for (const Json& element : *m) {
            const auto modifier = modifierFromRaw(element.get_ref<const std::string&>());
            if (!modifier) return std::nullopt;
            modifiers.insert(*modifier);
        }
    }
    return Command{Command::KeyPress{*key, std::move(modifiers)}};
}

std::optional<Command> parseMedia(const Json& o) {
    const std::string* k = stringMember(o, "k");
    if (!k) return std::nullopt;
    const auto key = mediaKeyFromRaw(*k);
    if (!key) return std::nullopt;
    return Command{Command::Media{*key}};
}

std::optional<bool> parseOn(const Json& o) { return boolMember(o, "on"); }

std::optional<Command> parseDictate(const Json& o) {
    const std::string* id = stringMember(o, "id");
    if (!id || !isValidDictationID(*id)) return std::nullopt;
    const std::string* phase = stringMember(o, "phase");
    if (!phase) return std::nullopt;
    if (*phase == "start") return Command{Command::Dictation{DictationPhase{DictationPhase::Start{*id}}}};
    if (*phase == "end") {
        const bool cleanup = boolMember(o, "cleanup").value_or(true);
        return Command{Command::Dictation{DictationPhase{DictationPhase::End{*id, cleanup}}}};
    }
    if (*phase == "cancel") return Command{Command::Dictation{DictationPhase{DictationPhase::Cancel{*id}}}};
    return std::nullopt;
}

std::optional<Command> parseClip(const Json& o) {
    const std::string* s = stringMember(o, "s");
    if (!s || !isTextWithin(*s, Command::maxClipboardLength)) return std::nullopt;
    return Command{Command::Clipboard{*s, boolMember(o, "paste").value_or(false)}};
}

std::optional<Command> parseDebug(const Json& o) {
    const std::string* s = stringMember(o, "s");
    if (!s || !isTextWithin(*s, maxDebugLength)) return std::nullopt;
    return Command{Command::Debug{*s}};
}

std::optional<Command> parseSwipe(const Json& o) {
    const std::string* phaseName = stringMember(o, "phase");
    if (!phaseName) return std::nullopt;
    const auto phase = Command::swipePhaseFromRaw(*phaseName);
    if (!phase) return std::nullopt;
    const std::string* axis = stringMember(o, "axis");
    if (!axis || (*axis != "h" && *axis != "v")) return std::nullopt;
    const auto progress = finiteMember(o, "p");
    if (!progress) return std::nullopt;
    const double velocity = clampSymmetric(finiteMember(o, "v").value_or(0), 50);
    return Command{Command::Swipe{*phase, *axis == "v", clampSymmetric(*progress, 3), velocity}};
}

std::optional<Command> parseApp(const Json& o) {
    const std::string* a = stringMember(o, "a");
    if (!a) return std::nullopt;
    const auto action = Command::appActionFromRaw(*a);
    if (!action) return std::nullopt;
    const auto number = numberMember(o, "pid");
    if (!number) return std::nullopt;
    // The fraction is dropped; anything that does not then fit 1...INT32_MAX (NaN and
    // infinities included) is refused rather than converted.
    const double whole = std::trunc(*number);
    if (!(whole >= 1 && whole <= std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return Command{Command::App{*action, static_cast<std::int32_t>(whole)}};
}

const std::string* bundleMember(const Json& o) {
    const std::string* bundle = stringMember(o, "bundle");
    return bundle && Command::isValidBundleID(*bundle) ? bundle : nullptr;
}

std::optional<Command> parseDownOrUp(const Json& o, bool down) {
    const auto pointer = parsePointer(o);
    if (!pointer) return std::nullopt;
    if (down) return Command{Command::Down{pointer->button, pointer->x, pointer->y}};
    return Command{Command::Up{pointer->button, pointer->x, pointer->y}};
}

template <typename Case>
std::optional<Command> parseSwitch(const Json& o) {
    const auto on = parseOn(o);
    if (!on) return std::nullopt;
    return Command{Case{*on}};
}

template <typename Case>
std::optional<Command> parseBundle(const Json& o) {
    const std::string* bundle = bundleMember(o);
    if (!bundle) return std::nullopt;
    return Command{Case{*bundle}};
}

// Every "t" the decoder knows and its rule, most frequent first: the only vocabulary there is.
struct TypeRule {
    std::string_view type;
    std::optional<Command> (*parse)(const Json&);
};
constexpr std::array<TypeRule, 21> typeRules{{
    {"rmove", parseMoveBy},
    {"move", parseMove},
    {"scroll", parseScroll},
    {"click", parseClick},
    {"down", [](const Json& o) { return parseDownOrUp(o, true); }},
    {"up", [](const Json& o) { return parseDownOrUp(o, false); }},
    {"swipe", parseSwipe},
    {"key", parseKey},
    {"text", parseText},
    {"media", parseMedia},
    {"dictate", parseDictate},
    {"clip", parseClip},
    {"localcursor", parseSwitch<Command::LocalCursor>},
    {"clipsync", parseSwitch<Command::ClipboardSync>},
    {"audio", parseSwitch<Command::Audio>},
    {"debug", parseDebug},
    {"app", parseApp},
    {"launch", parseBundle<Command::Launch>},
    {"geticon", parseBundle<Command::Icon>},
    {"apps", [](const Json&) -> std::optional<Command> { return Command{Command::ListApps{}}; }},
    {"installed", [](const Json&) -> std::optional<Command> { return Command{Command::ListInstalled{}}; }},
}};

constexpr std::array<std::string_view, typeRules.size()> typeNames = [] {
    std::array<std::string_view, typeRules.size()> names{};
    for (std::size_t i = 0; i < typeRules.size(); ++i) names[i] = typeRules[i].type;
    return names;
}();

std::optional<Command> parseObject(const Json& o) {
    const std::string* typeName = stringMember(o, "t");
    if (!typeName) return std::nullopt;
    for (const TypeRule& rule : typeRules) {
        if (*typeName == rule.type) return rule.parse(o);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ControlCommand> ControlCommand::parse(std::string_view bytes) {
    if (bytes.size() > maxMessageBytes) return std::nullopt;
    const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return parseObject(json);
}

std::span<const std::string_view> ControlCommand::wireTypes() { return typeNames; }

bool ControlCommand::isValidBundleID(std::string_view bundleID) {
    // Every accepted string is ASCII without CR LF, so its bytes are its characters.
    if (bundleID.empty() || bundleID.size() > maxBundleIDLength) return false;
    if (!isASCIIAlphanumeric(bundleID.front())) return false;
    return std::all_of(bundleID.begin() + 1, bundleID.end(), [](char c) {
        return isASCIIAlphanumeric(c) || c == '.' || c == '-' || c == '_';
    });
}

std::string_view ControlCommand::caseName() const {
    static constexpr std::array<std::string_view, std::variant_size_v<decltype(value)>> names{
        "move",  "moveBy", "down",  "up",  "click", "scroll", "text",   "key",  "media",    "localCursor",
        "dictation", "clipboard", "clipboardSync", "debug", "audio", "swipe", "app", "launch", "icon",
        "listApps", "listInstalled"};
    return names[value.index()];
}

// --- Raw values of the nested enumerations.

namespace {

constexpr std::array<ControlCommand::Button, 2> allButtons{ControlCommand::Button::left,
                                                           ControlCommand::Button::right};
constexpr std::array<ControlCommand::SwipePhase, 4> allSwipePhases{
    ControlCommand::SwipePhase::begin, ControlCommand::SwipePhase::change, ControlCommand::SwipePhase::end,
    ControlCommand::SwipePhase::cancel};
constexpr std::array<ControlCommand::AppAction, 5> allAppActions{
    ControlCommand::AppAction::activate, ControlCommand::AppAction::hide, ControlCommand::AppAction::minimize,
    ControlCommand::AppAction::quit, ControlCommand::AppAction::forceQuit};

template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view raw) {
    for (Enum c : cases) {
        if (ControlCommand::rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ControlCommand::Button> ControlCommand::buttonFromRaw(std::string_view raw) {
    return fromRaw(allButtons, raw);
}

std::optional<ControlCommand::SwipePhase> ControlCommand::swipePhaseFromRaw(std::string_view raw) {
    return fromRaw(allSwipePhases, raw);
}

std::optional<ControlCommand::AppAction> ControlCommand::appActionFromRaw(std::string_view raw) {
    return fromRaw(allAppActions, raw);
}

std::string_view ControlCommand::rawValue(Button button) {
    switch (button) {
        case Button::left: return "left";
        case Button::right: return "right";
    }
    return {};
}

std::string_view ControlCommand::rawValue(SwipePhase phase) {
    switch (phase) {
        case SwipePhase::begin: return "begin";
        case SwipePhase::change: return "change";
        case SwipePhase::end: return "end";
        case SwipePhase::cancel: return "cancel";
    }
    return {};
}

std::string_view ControlCommand::rawValue(AppAction action) {
    switch (action) {
        case AppAction::activate: return "activate";
        case AppAction::hide: return "hide";
        case AppAction::minimize: return "minimize";
        case AppAction::quit: return "quit";
        case AppAction::forceQuit: return "forcequit";
    }
    return {};
}

}  // namespace Kovra
