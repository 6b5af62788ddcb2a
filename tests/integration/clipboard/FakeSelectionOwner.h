#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace Kovra {

// Another application owning the CLIPBOARD selection: its own X connection, served from its
// own thread. Lets a test offer what xclip cannot (password hints, garbage target lists, text
// in INCR pieces) or stall.
class FakeSelectionOwner {
public:
    struct Offer {
        std::string target;  // also the reply's type, unless `type` is set
        std::string data;    // format 8
        std::string type;
    };
    struct Options {
        std::vector<Offer> offers;
        // Replies larger than this go in INCR pieces of this size; 0: never.
        std::size_t incrementalChunk = 0;
        // Reply to TARGETS with these raw values and this type instead of the offered targets.
        std::vector<long> rawTargets;
        std::string rawTargetsType;
        // Values added to the offered targets as if they were atoms.
        std::vector<long> extraTargets;
        // Never answer any request.
        bool stalled = false;
    };

    // Takes the selection before returning.
    explicit FakeSelectionOwner(Options options);
    // Leaves like an application that quits: the connection closes.
    ~FakeSelectionOwner();
    FakeSelectionOwner(const FakeSelectionOwner&) = delete;
    FakeSelectionOwner& operator=(const FakeSelectionOwner&) = delete;

    bool owns() const { return owns_; }
    void quit();

private:
    struct Serving;
    void run();

    Options options_;
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    int wake_[2] = {-1, -1};
    bool owns_ = false;
    std::unique_ptr<Serving> serving_;
    std::thread thread_;
};

}  // namespace Kovra
