#pragma once

namespace Kovra {

// Posts single steps of a desktop-switching gesture (sideways: neighbouring desktop; vertical:
// the window overview where the platform has one). The sequencing of a gesture — begin,
// changes, end and the repeated ends — belongs to the caller (SwipeHandler). Main thread only.
class DockSwipe {
public:
    enum class Phase { began, changed, ended, cancelled };
    enum class Axis { horizontal, vertical };

    virtual ~DockSwipe() = default;

    // Whether gesture steps can be posted on this system at all; asked before each step, and
    // when false the caller falls back to the desktop-switch keys.
    virtual bool isAvailable() = 0;

    // progress: signed fraction of the gesture so far (−3…3, the sign gives the direction);
    // velocity: the finger's velocity (−50…50), used for ends. False when nothing was posted.
    virtual bool post(Axis axis, Phase phase, double progress, double velocity) = 0;
};

}  // namespace Kovra
