/*
 * Captures the primary monitor of an X11 display as BGRx pictures and reports when they change.
 * open() connects, checks the pixel format and the DAMAGE, XFIXES 2 and optional RandR 1.5
 * extensions, subscribes to damage, root resize, screen-change and cursor events, picks the
 * capture rectangle and allocates an image, using MIT-SHM when a test read succeeds.
 * waitForChange() merges queued events, pointer polling and the wake pipe into one Wait result;
 * grab() reads the rectangle into that image and may composite the cursor. A dropped connection
 * sets lost_ from the Xlib I/O handler, after which waits and grabs only report the loss.
 */
#include "media/linux/X11ScreenSource.h"

#include "RemoteAgentCore/Log.h"
#include "media/CaptureArea.h"
#include "media/CursorOverlay.h"
#include "platform/linux/X11ErrorRouting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace Kovra {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Half-open overlap test: a rectangle ending exactly where the area begins does not touch it.
// Example: area at x 0 with width 100 and a rectangle at x 100 give 100 < 100, false, so no
// overlap.
bool intersects(const ScreenRect& area, int x, int y, int width, int height) {
    return x < area.x + area.width && area.x < x + width && y < area.y + area.height && area.y < y + height;
}

class X11ScreenSource final : public ScreenSource {
public:
    explicit X11ScreenSource(std::optional<std::string> displayName);
    ~X11ScreenSource() override;
    std::variant<Size, CaptureError> open() override;
    bool canShowCursor() const override;
    Wait waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) override;
    std::optional<BgrxImage> grab(bool withCursor) override;
    std::string problem() const override;
    void wake() override;
    void close() override;

private:
    // About one pointer check per 60 Hz frame while the cursor counts as a change.
    static constexpr std::chrono::nanoseconds cursorPollInterval{1'000'000'000 / 60};

    static void onConnectionLost(Display*, void* self);
    CaptureError fail(const std::string& reason);
    Wait reportLost();
    Wait sleepUntil(SteadyClock::time_point deadline);
    static int pollFor(pollfd* fds, nfds_t count, std::chrono::nanoseconds span);
    void drainWakePipe();
    std::optional<std::string> checkPixelFormat();

    // The primary monitor's rectangle inside the root window.
    ScreenRect primaryMonitor();
    bool allocateImage();

    // MIT-SHM only works when the X server can attach our segment: same machine and same IPC
    // namespace. A test read tells.
    bool allocateSharedImage();
    void releaseImage();
    bool readScreen();
    void drawCursor();

    // Reads every queued event; true when the captured area or (when it counts) the cursor
    // changed.
    bool processEvents(bool cursorCounts);

    // Empties the damage object; true when some of it touched the captured area.
    bool takeDamage();
    bool cursorMoved();

    Display* display_ = nullptr;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    // Event bases of the extensions; each extension event type is its base plus the event code, as
    // compared in processEvents.
    int damageEvent_ = 0;
    int fixesEvent_ = 0;
    int randrEvent_ = 0;
    // True only for RandR 1.5 or newer, which lists monitors; otherwise primaryMonitor passes
    // captureArea an empty monitor list.
    bool hasMonitors_ = false;
    Damage damage_ = 0;
    // Region reused by takeDamage to receive the damaged rectangles.
    XserverRegion damageParts_ = 0;
    ScreenRect area_;

    // shmPossible_ stays true until one shared-memory attempt fails, after which every image is a
    // plain one. usingShm_ says which kind image_ is, shmAttached_ whether the server side must be
    // detached.
    bool shmPossible_ = false;
    bool usingShm_ = false;
    bool shmAttached_ = false;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;

    // Lets the first wait after open report a change without looking at any events.
    bool firstWait_ = true;
    bool lost_ = false;  // set from Xlib's fatal-error path, on the thread using the connection
    // Makes Wait::lost come once; every later wait on a closed or lost display only sleeps.
    bool lostReported_ = false;
    // Last cursor position reported, far off-screen at first so the first pointer query near the
    // area counts as a move.
    int reportedCursorX_ = -1'000'000;
    int reportedCursorY_ = -1'000'000;
    std::string problem_;
    // Non-blocking pipe: wake() writes a byte, waits poll the read end. Both ends stay -1 when
    // pipe2 fails.
    int wakePipe_[2] = {-1, -1};
    const std::optional<std::string> displayName_;
};

X11ScreenSource::X11ScreenSource(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

// The pipe is closed only here, so wake() keeps working across close() and a later open().
X11ScreenSource::~X11ScreenSource() {
    close();
    if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
}

// Each failure after the display opens goes through fail() or close(), leaving the source closed.
// An explicit display name wins over DISPLAY; an empty name means no display at all.
std::variant<X11ScreenSource::Size, CaptureError> X11ScreenSource::open() {
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string name = displayName_ ? *displayName_ : fromEnvironment ? fromEnvironment : "";
    if (name.empty()) return CaptureError::noDisplay();
    // Without the pipe a wait could not be ended by wake(), so capture is refused.
    if (wakePipe_[0] < 0) return CaptureError::permissionDenied("cannot create a wake-up pipe");

    display_ = XOpenDisplay(name.c_str());
    if (!display_) return CaptureError::permissionDenied("cannot open X display \"" + name + "\"");
    // Registers the display with the error routing so takeLastError can report the X errors of
    // later requests.
    X11ErrorRouting::add(display_);
    // The handler gets this object as userdata, so the connection must be closed before the source
    // is destroyed, which the destructor does.
    XSetIOErrorExitHandler(display_, &X11ScreenSource::onConnectionLost, this);

    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    visual_ = DefaultVisual(display_, screen);
    depth_ = DefaultDepth(display_, screen);
    if (auto problem = checkPixelFormat()) return fail(*problem);

    int damageError = 0;
    if (!XDamageQueryExtension(display_, &damageEvent_, &damageError)) {
        return fail("the X server has no DAMAGE extension");
    }
    int fixesError = 0, fixesMajor = 0, fixesMinor = 0;
    // Version 2 is needed for cursor notifications and the region calls used by takeDamage.
    if (!XFixesQueryExtension(display_, &fixesEvent_, &fixesError) ||
        !XFixesQueryVersion(display_, &fixesMajor, &fixesMinor) || fixesMajor < 2) {
        return fail("the X server has no XFIXES extension (version 2)");
    }
    int randrError = 0, randrMajor = 0, randrMinor = 0;
    // RandR 1.5 added monitor objects and XRRGetMonitors; older servers leave hasMonitors_ false.
    hasMonitors_ = XRRQueryExtension(display_, &randrEvent_, &randrError) &&
                   XRRQueryVersion(display_, &randrMajor, &randrMinor) &&
                   (randrMajor > 1 || (randrMajor == 1 && randrMinor >= 5));

    // StructureNotify on the root brings ConfigureNotify when the root window is resized.
    XSelectInput(display_, root_, StructureNotifyMask);
    if (hasMonitors_) XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
    XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    // ReportNonEmpty sends one event when the damage goes from empty to non-empty, so takeDamage
    // must empty it each time to be told again.
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    // A new damage object covers the whole root; empty it so that the first real change
    // is reported.
    XDamageSubtract(display_, damage_, None, None);
    damageParts_ = XFixesCreateRegion(display_, nullptr, 0);

    area_ = primaryMonitor();
    // An empty rectangle is reported as no display rather than as a permission problem.
    if (area_.width <= 0 || area_.height <= 0) {
        close();
        return CaptureError::noDisplay();
    }
    shmPossible_ = XShmQueryExtension(display_);
    // allocateImage also does a first read, so a screen the server will not let us read fails here
    // instead of at the first grab.
    if (!allocateImage()) return fail("cannot read the screen: " + problem_);
    // The I/O handler may have fired during any of the requests above.
    if (lost_) return fail(problem_);
    return Size{area_.width, area_.height};
}

// True whenever a connection is open, since open() already required XFIXES 2 for the cursor image.
bool X11ScreenSource::canShowCursor() const { return display_ != nullptr; }

// Each round drains events, checks the pointer, then ppolls the X socket and the wake pipe for the
// remaining time, capped at cursorPollInterval when the cursor counts. Example: a 500 ms timeout
// with cursorCounts gives at most about 30 rounds before timedOut. A readable X socket simply
// leads into the next round of processEvents.
X11ScreenSource::Wait X11ScreenSource::waitForChange(std::chrono::nanoseconds timeout, bool cursorCounts) {
    const auto deadline = SteadyClock::now() + timeout;
    // Closed or lost: the first call reports lost, later ones only sleep on the wake pipe.
    if (!display_ || lost_) return lostReported_ ? sleepUntil(deadline) : reportLost();
    if (firstWait_) {
        firstWait_ = false;
        return Wait::changed;
    }
    for (;;) {
        bool changed = processEvents(cursorCounts);
        if (lost_) return reportLost();
        // The pointer query can itself hit a dead connection, hence the second lost_ check.
        if (cursorCounts && cursorMoved()) changed = true;
        if (lost_) return reportLost();
        if (changed) return Wait::changed;

        const auto now = SteadyClock::now();
        if (now >= deadline) return Wait::timedOut;
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // The pointer sends no events of its own: look at it about once per frame.
        if (cursorCounts) slice = std::min<std::chrono::nanoseconds>(slice, cursorPollInterval);
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // A failed ppoll, such as one cut short by a signal, retries against the unchanged
        // deadline.
        if (pollFor(fds, 2, slice) < 0) continue;
        if (fds[1].revents & POLLIN) {
            drainWakePipe();
            return Wait::woken;
        }
    }
}

// An image released by a resize is recreated at the new size before reading.
std::optional<BgrxImage> X11ScreenSource::grab(bool withCursor) {
    if (!display_ || lost_) {
        problem_ = lost_ ? problem_ : "the display is closed";
        return std::nullopt;
    }
    if (!image_ && !allocateImage()) return std::nullopt;
    if (!readScreen()) return std::nullopt;
    // The cursor is composited into image_ itself, so the returned picture includes it.
    if (withCursor) drawCursor();
    if (lost_) return std::nullopt;
    // The view points into image_ and stays valid until the next grab, close or size change.
    return BgrxImage{reinterpret_cast<const std::uint8_t*>(image_->data), area_.width, area_.height,
                     image_->bytes_per_line};
}

std::string X11ScreenSource::problem() const { return problem_; }

void X11ScreenSource::wake() {
    if (wakePipe_[1] < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up: nothing is lost when this write fails.
    [[maybe_unused]] auto written = ::write(wakePipe_[1], &byte, 1);
}

// Server resources are freed only while the connection is alive; on a lost one XCloseDisplay alone
// releases the client side. Fields are reset so a later open() starts clean.
void X11ScreenSource::close() {
    if (!display_) return;
    releaseImage();
    if (!lost_) {
        if (damageParts_) XFixesDestroyRegion(display_, damageParts_);
        if (damage_) XDamageDestroy(display_, damage_);
    }
    XCloseDisplay(display_);
    X11ErrorRouting::remove(display_);
    display_ = nullptr;
    damage_ = 0;
    damageParts_ = 0;
}

void X11ScreenSource::onConnectionLost(Display*, void* self) {
    // Returning (instead of exiting) leaves the connection marked dead; Xlib calls on it
    // fail from then on.
    auto* source = static_cast<X11ScreenSource*>(self);
    source->lost_ = true;
    source->problem_ = "the connection to the X server was lost";
}

// Closes first, so a failed open leaves nothing connected, and labels the reason as a permission
// problem.
CaptureError X11ScreenSource::fail(const std::string& reason) {
    close();
    return CaptureError::permissionDenied(reason);
}

// Supplies a reason when the source was closed rather than lost through the I/O handler.
X11ScreenSource::Wait X11ScreenSource::reportLost() {
    lostReported_ = true;
    if (problem_.empty()) problem_ = "the display is closed";
    return Wait::lost;
}

// Used once the display is gone: only wake() or the deadline ends it.
X11ScreenSource::Wait X11ScreenSource::sleepUntil(SteadyClock::time_point deadline) {
    for (;;) {
        const auto now = SteadyClock::now();
        if (now >= deadline) return Wait::timedOut;
        pollfd fd{wakePipe_[0], POLLIN, 0};
        if (pollFor(&fd, 1, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)) < 0) continue;
        if (fd.revents & POLLIN) {
            drainWakePipe();
            return Wait::woken;
        }
    }
}

// Splits the span into seconds and nanoseconds for ppoll. Example: 1500000000 ns gives 1 s and
// 500000000 ns.
int X11ScreenSource::pollFor(pollfd* fds, nfds_t count, std::chrono::nanoseconds span) {
    timespec limit{static_cast<time_t>(span.count() / 1'000'000'000), static_cast<long>(span.count() % 1'000'000'000)};
    return ppoll(fds, count, &limit, nullptr);
}

// Reads until the non-blocking pipe is empty, so several wake() calls fold into one woken result.
void X11ScreenSource::drainWakePipe() {
    char bytes[64];
    while (::read(wakePipe_[0], bytes, sizeof bytes) > 0) {
    }
}

// Accepts only little-endian images with red, green and blue in the low three bytes of a 32-bit
// pixel, which in memory is exactly the B, G, R, x order of BgrxImage. Depth 24 passes only when
// its pixmap format stores 32 bits per pixel.
std::optional<std::string> X11ScreenSource::checkPixelFormat() {
    if (ImageByteOrder(display_) != LSBFirst || (depth_ != 24 && depth_ != 32) || visual_->red_mask != 0xff0000 ||
        visual_->green_mask != 0xff00 || visual_->blue_mask != 0xff) {
        return "unsupported screen pixel format (depth " + std::to_string(depth_) + ")";
    }
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display_, &count);
    bool thirtyTwoBits = false;
    for (int i = 0; i < count; ++i) {
        // The last pixmap format listed for this depth decides.
        if (formats[i].depth == depth_) thirtyTwoBits = formats[i].bits_per_pixel == 32;
    }
    if (formats) XFree(formats);
    if (!thirtyTwoBits) return "unsupported screen pixel format (depth " + std::to_string(depth_) + " is not 32 bits per pixel)";
    return std::nullopt;
}

// An unreadable root gives an empty rectangle, which open() treats as no display and processEvents
// ignores. The monitor list holds the server's active monitors.
ScreenRect X11ScreenSource::primaryMonitor() {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, root_, &attributes)) return {};
    std::vector<Monitor> described;
    if (hasMonitors_) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
        for (int i = 0; i < count; ++i) {
            described.push_back({{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height},
                                 monitors[i].primary != False});
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    return captureArea(described, attributes.width, attributes.height);
}

// Tries shared memory first; after one failure it is given up for the rest of this source's life.
// The plain image owns malloc'd memory with rows of width × 4 bytes, freed by XDestroyImage.
// Example: 1920 × 1080 gives 7680-byte rows and 8294400 bytes.
bool X11ScreenSource::allocateImage() {
    releaseImage();
    if (shmPossible_ && allocateSharedImage()) return true;
    if (shmPossible_) log("screen capture: shared memory unavailable, reading the screen without it");
    shmPossible_ = false;
    const std::size_t stride = static_cast<std::size_t>(area_.width) * 4;
    char* data = static_cast<char*>(std::malloc(stride * static_cast<std::size_t>(area_.height)));
    if (!data) {
        problem_ = "out of memory";
        return false;
    }
    image_ = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, data,
                          static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height), 32,
                          static_cast<int>(stride));
    if (!image_) {
        std::free(data);
        problem_ = "cannot create an image";
        return false;
    }
    // A test read, so a screen that cannot be read fails at allocation.
    if (!readScreen()) {
        releaseImage();
        return false;
    }
    return true;
}

// Any failure releases what was built and returns false, and allocateImage falls back to a plain
// image.
bool X11ScreenSource::allocateSharedImage() {
    image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height));
    if (!image_) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        releaseImage();
        return false;
    }
    void* address = shmat(shm_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        shm_.shmid = -1;
        releaseImage();
        return false;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(address);
    shm_.readOnly = False;
    // Clears any earlier error so only the attach's error is read below; XSync makes the server
    // process the attach before that check.
    X11ErrorRouting::takeLastError(display_);
    const bool attached = XShmAttach(display_, &shm_);
    XSync(display_, False);
    // Marked for removal now: the segment goes away once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shmAttached_ = attached && X11ErrorRouting::takeLastError(display_) == 0 && !lost_;
    usingShm_ = true;
    // usingShm_ is set even when the attach failed, so releaseImage still unmaps the local segment
    // the shared-memory way.
    if (!shmAttached_ || !readScreen()) {
        releaseImage();
        return false;
    }
    return true;
}

// For a shared image the data pointer is cleared before XDestroyImage so Xlib does not free memory
// it did not allocate.
void X11ScreenSource::releaseImage() {
    if (!image_) return;
    if (usingShm_) {
        if (shmAttached_ && display_ && !lost_) {
            XShmDetach(display_, &shm_);
            XSync(display_, False);
        }
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        image_->data = nullptr;
        shm_ = XShmSegmentInfo{};
        shmAttached_ = false;
        usingShm_ = false;
    }
    XDestroyImage(image_);  // frees the data of a plain image
    image_ = nullptr;
}

// Reads area_ of the root into image_ in place. Taking the last error before and after brackets
// this one request, so only its own X error is seen.
bool X11ScreenSource::readScreen() {
    X11ErrorRouting::takeLastError(display_);
    bool ok;
    if (usingShm_) {
        ok = XShmGetImage(display_, root_, image_, area_.x, area_.y, AllPlanes);
    } else {
        ok = XGetSubImage(display_, root_, area_.x, area_.y, static_cast<unsigned>(area_.width),
                          static_cast<unsigned>(area_.height), AllPlanes, ZPixmap, image_, 0, 0) != nullptr;
    }
    const int error = X11ErrorRouting::takeLastError(display_);
    if (ok && error == 0 && !lost_) return true;
    // On a lost connection the reason set by onConnectionLost is kept.
    if (!lost_) {
        problem_ = std::string(usingShm_ ? "XShmGetImage" : "XGetImage") + " failed";
        if (error) problem_ += " (X error " + std::to_string(error) + ")";
    }
    return false;
}

// Copies the XFIXES cursor into 32-bit ARGB and hands it to compositeCursor with the root-relative
// position and the area's origin. The drawn position becomes the reported one, so cursorMoved does
// not count it again.
void X11ScreenSource::drawCursor() {
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (!image) return;
    CursorImage cursor;
    cursor.x = image->x;
    cursor.y = image->y;
    cursor.width = image->width;
    cursor.height = image->height;
    cursor.hotspotX = image->xhot;
    cursor.hotspotY = image->yhot;
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    cursor.argb.resize(count);
    // Each pixel comes in an unsigned long, 64 bits wide on most machines.
    for (std::size_t i = 0; i < count; ++i) cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    compositeCursor(reinterpret_cast<std::uint8_t*>(image_->data), area_.width, area_.height, image_->bytes_per_line,
                    cursor, area_.x, area_.y);
    reportedCursorX_ = cursor.x;
    reportedCursorY_ = cursor.y;
}

// Damage is noted during the drain and taken once after it, so a burst of events costs one region
// fetch. A layout change always counts as a change, even when the area stayed the same; only a new
// size drops the image.
bool X11ScreenSource::processEvents(bool cursorCounts) {
    bool changed = false;
    bool damaged = false;
    bool layoutChanged = false;
    while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damageEvent_ + XDamageNotify) {
            damaged = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
            layoutChanged = true;
        } else if (hasMonitors_ && event.type == randrEvent_ + RRScreenChangeNotify) {
            // Keeps Xlib's own record of the screen size in step with RandR.
            XRRUpdateConfiguration(&event);
            layoutChanged = true;
        } else if (event.type == fixesEvent_ + XFixesCursorNotify) {
            if (cursorCounts) changed = true;
        }
    }
    if (lost_) return false;
    // takeDamage runs first even when changed is already true, so the damage object is always
    // emptied and reports again.
    if (damaged) changed = takeDamage() || changed;
    if (layoutChanged) {
        const ScreenRect area = primaryMonitor();
        if (area.width > 0 && area.height > 0 && !(area == area_)) {
            const bool resized = area.width != area_.width || area.height != area_.height;
            area_ = area;
            if (resized) releaseImage();  // the next grab makes one of the new size
        }
        changed = true;
    }
    return changed;
}

// Moves the accumulated damage into damageParts_ and empties the damage object, which rearms the
// ReportNonEmpty event. A lost connection also returns true; waitForChange then reports the loss.
bool X11ScreenSource::takeDamage() {
    XDamageSubtract(display_, damage_, None, damageParts_);
    int count = 0;
    XRectangle* rectangles = XFixesFetchRegion(display_, damageParts_, &count);
    bool touches = false;
    for (int i = 0; i < count && !touches; ++i) {
        touches = intersects(area_, rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
    }
    if (rectangles) XFree(rectangles);
    return touches || lost_;
}

// Compares the pointer with the last reported position. A move counts when the new or the old
// position lies within 256 pixels of the area, so a cursor leaving the picture still brings a
// frame without it. Example: area 0,0 1920×1080 and a pointer going from 3000,500 to 3100,500:
// neither is near, so it is ignored but remembered.
bool X11ScreenSource::cursorMoved() {
    Window rootReturn = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask)) return false;
    if (x == reportedCursorX_ && y == reportedCursorY_) return false;
    // Movements elsewhere on a larger screen leave the captured picture alone.
    constexpr int margin = 256;  // more than any cursor picture
    const ScreenRect near{area_.x - margin, area_.y - margin, area_.width + 2 * margin, area_.height + 2 * margin};
    const bool matters = intersects(near, x, y, 1, 1) || intersects(near, reportedCursorX_, reportedCursorY_, 1, 1);
    reportedCursorX_ = x;
    reportedCursorY_ = y;
    return matters;
}

}  // namespace

// When set, displayName is used instead of DISPLAY.
std::unique_ptr<ScreenSource> makeX11ScreenSource(std::optional<std::string> displayName) {
    return std::make_unique<X11ScreenSource>(std::move(displayName));
}

std::unique_ptr<ScreenSource> makeScreenSource() { return makeX11ScreenSource(); }

// Probes capture with a full open and close: nothing when it works, otherwise text on why not.
// Permission errors give their underlying reason, other kinds their description.
std::optional<std::string> x11CapturePermission(std::optional<std::string> displayName) {
    X11ScreenSource source(std::move(displayName));
    auto opened = source.open();
    source.close();
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        return error->kind == CaptureError::Kind::permissionDenied ? error->underlying : error->description();
    }
    return std::nullopt;
}

}  // namespace Kovra
