/*
 * Declares LineReader, which keeps one asynchronous line read in flight at a time and reports each
 * line through a callback until end of input, an error or destruction.
 */
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace Kovra::Viewer {

// Lines of a file descriptor, read on the main loop.
class LineReader {
public:
    LineReader(int fd, std::function<void(std::string)> onLine);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

private:
    struct Pending {
        std::shared_ptr<bool> alive;
        LineReader* reader;
    };

    void readNext();
    static void done(GObject* source, GAsyncResult* result, gpointer data);

    std::function<void(std::string)> onLine_;
    // Shared with every Pending so that it outlives the reader; set to false when destruction
    // starts.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    GCancellable* cancellable_;
    GDataInputStream* stream_;
};

}  // namespace Kovra::Viewer
