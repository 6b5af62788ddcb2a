#pragma once

#include "input/DockSwipe.h"

#include <vector>

namespace Kovra {

// A gesture poster for tests: records every step with its arguments; availability and the
// result of post are scripted.
class FakeDockSwipe final : public DockSwipe {
public:
    struct Step {
        Axis axis;
        Phase phase;
        double progress;
        double velocity;
        bool operator==(const Step&) const = default;
    };

    bool available = true;
    bool postResult = true;
    std::vector<Step> steps;

    bool isAvailable() override { return available; }
    bool post(Axis axis, Phase phase, double progress, double velocity) override {
        if (!available) return false;
        steps.push_back({axis, phase, progress, velocity});
        return postResult;
    }
};

}  // namespace Kovra
