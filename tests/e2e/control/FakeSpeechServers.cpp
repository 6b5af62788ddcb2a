/*
 * Runs two fake speech HTTP servers, one answering /inference with the transcript and one
 * answering /api/generate with the cleaned text, on a private GLib context driven by its own
 * thread. The constructor blocks until both are up or one has thrown, leaving the exception text
 * in error. Reads of recorded requests and the quitting of the loop are all sent to that thread,
 * and the destructor joins it before releasing the context.
 */
#include "FakeSpeechServers.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <stdexcept>

namespace Kovra::Testing {
namespace {

// Runs `work` on the context's thread and waits for it.
void runOn(GMainContext* context, std::function<void()> work) {
    struct Call {
        std::function<void()> work;
        std::promise<void> done;
    };
    // The call lives on the heap because the context's thread may run it later; the destroy notify
    // deletes it after the callback.
    auto* call = new Call{std::move(work), {}};
    std::future<void> done = call->done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            call->work();
            call->done.set_value();
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    done.wait();
}

}  // namespace

FakeSpeechServers::FakeSpeechServers(int whisperPort, int generatePort, const std::string& transcript,
                               const std::string& cleaned)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::optional<std::string>> started;
    std::future<std::optional<std::string>> result = started.get_future();
    // Capturing by reference holds only because the constructor waits on result.get() below, so
    // started, transcript and cleaned outlive every use before set_value.
    thread_ = std::thread([&, whisperPort, generatePort] {
        g_main_context_push_thread_default(context_);
        try {
            whisper_ = std::make_unique<FakeSpeechServer>("/inference", whisperPort);
            whisper_->reply = nlohmann::json{{"text", transcript}}.dump();
            generate_ = std::make_unique<FakeSpeechServer>("/api/generate", generatePort);
            generate_->reply = nlohmann::json{{"response", cleaned}}.dump();
            started.set_value(std::nullopt);
        } catch (const std::exception& failure) {
            // After a failure both pointers are null, so requestsOf returns empty lists, and the
            // loop still runs so the destructor can quit it.
            whisper_.reset();
            generate_.reset();
            started.set_value(std::string(failure.what()));
        }
        g_main_loop_run(loop_);
        whisper_.reset();
        generate_.reset();
        // Let the servers' own clean-up sources run before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
    error = result.get();
}

FakeSpeechServers::~FakeSpeechServers() {
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // Joined before the unrefs, since the thread still iterates the context while it drains.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::vector<FakeSpeechServer::Request> FakeSpeechServers::requestsOf(bool whisper) {
    std::vector<FakeSpeechServer::Request> copy;
    runOn(context_, [&] {
        if (FakeSpeechServer* server = whisper ? whisper_.get() : generate_.get()) copy = server->requests;
    });
    return copy;
}

std::vector<FakeSpeechServer::Request> FakeSpeechServers::whisperRequests() { return requestsOf(true); }
std::vector<FakeSpeechServer::Request> FakeSpeechServers::generateRequests() { return requestsOf(false); }

}  // namespace Kovra::Testing
