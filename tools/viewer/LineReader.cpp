/*
 * Reads one line at a time from a file descriptor with GIO's asynchronous line reads and hands
 * each line to onLine_ on the main loop. Each read carries a Pending that holds the shared alive
 * flag. A completion that arrives after the reader is gone therefore only frees its line.
 */
#include "tools/viewer/LineReader.h"

#include <gio/gunixinputstream.h>

#include <utility>

namespace Kovra::Viewer {

LineReader::LineReader(int fd, std::function<void(std::string)> onLine)
    : onLine_(std::move(onLine)), cancellable_(g_cancellable_new()) {
    // FALSE keeps the descriptor open when the stream goes. The data stream keeps its own
    // reference to raw, so raw is released here.
    GInputStream* raw = g_unix_input_stream_new(fd, FALSE);
    stream_ = g_data_input_stream_new(raw);
    g_object_unref(raw);
    readNext();
}

LineReader::~LineReader() {
    // Cancelling makes the pending read complete later with an error. The flag, still held by that
    // Pending, tells done not to touch this object.
    g_cancellable_cancel(cancellable_);
    *alive_ = false;
    g_object_unref(cancellable_);
    g_object_unref(stream_);
}

void LineReader::readNext() {
    g_data_input_stream_read_line_async(stream_, G_PRIORITY_DEFAULT, cancellable_, &LineReader::done,
                                        new Pending{alive_, this});
}

void LineReader::done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (!*pending->alive) {
        g_free(line);
        return;
    }
    if (!line) return;  // end of input, an error, or not UTF-8: no more commands
    std::string text(line, length);
    g_free(line);
    pending->reader->onLine_(std::move(text));
    // onLine_ may have destroyed the reader, so the flag is checked again before the next read is
    // queued.
    if (*pending->alive) pending->reader->readNext();
}

}  // namespace Kovra::Viewer
