#pragma once

#include <string>
#include <variant>

namespace Kovra {

// One step of a dictated utterance as the phone announces it. The id is already checked
// (1...64 ASCII letters, digits and hyphens) by the command decoder.
struct DictationPhase {
    struct Start {
        std::string id;
        bool operator==(const Start&) const = default;
    };
    struct End {
        std::string id;
        bool cleanup;  // pass the transcript through the language-model clean-up
        bool operator==(const End&) const = default;
    };
    struct Cancel {
        std::string id;
        bool operator==(const Cancel&) const = default;
    };

    std::variant<Start, End, Cancel> value;

    const std::string& id() const;

    bool operator==(const DictationPhase&) const = default;
};

}  // namespace Kovra
