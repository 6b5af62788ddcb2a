#pragma once

#include "input/DockSwipe.h"

#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace Kovra {

// Desktop swipes on an X11 desktop. X has no gesture events to follow the finger with, so only
// the end of a sideways swipe (or a vertical one on a grid of desktops) does something: it asks
// the window manager to show the neighbouring desktop (an EWMH current-desktop request), once
// per gesture — the repeated ends of one swipe switch only once; a begin starts a new gesture.
// Whether an end switches, and which way, is the same choice the arrow-key fallback makes.
// Available while an EWMH window manager that switches desktops runs. Own connection; main
// thread only.
class X11DockSwipe final : public DockSwipe {
public:
    explicit X11DockSwipe(std::optional<std::string> displayName = std::nullopt);
    ~X11DockSwipe() override;
    X11DockSwipe(const X11DockSwipe&) = delete;
    X11DockSwipe& operator=(const X11DockSwipe&) = delete;

    bool isAvailable() override;
    // True only when a desktop switch was requested.
    bool post(Axis axis, Phase phase, double progress, double velocity) override;

private:
    std::vector<long> cardinals(unsigned long window, unsigned long property, long most);
    unsigned long serverTime();
    void drainEvents();
    static void onConnectionLost(Display* display, void* self);

    Display* display_ = nullptr;
    bool lost_ = false;
    unsigned long wmCheckAtom_ = 0, supportedAtom_ = 0, currentAtom_ = 0, countAtom_ = 0, layoutAtom_ = 0,
                  stampAtom_ = 0;
    bool gestureDone_ = false;
    unsigned long timeWindow_ = 0;
};

}  // namespace Kovra
