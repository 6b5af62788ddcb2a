/*
 * Sends dictation requests to the speech-to-text and language-model servers through one libsoup
 * session, shared by the service and every request in flight. transcribe and clean build their
 * body on a background thread, hand it to the main queue, post it asynchronously, parse the reply
 * on another background thread and post the result back through the queue. Each Exchange holds a
 * reference to Shared, so the session lives until the last reply has arrived. warmUp posts with no
 * handler.
 */
#include "dictation/linux/DictationService.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "RemoteAgentCore/Log.h"
#include "dictation/DictationRequests.h"

namespace Kovra {

struct DictationService::Shared {
    MainQueue& queue;
    SoupSession* session;
    std::string whisperURL;
    std::string generateURL;
    std::string model;

    // The session is created in the constructor and released here, once the last holder of Shared
    // is gone.
    ~Shared() { g_object_unref(session); }
};

namespace {

using Shared = DictationService::Shared;

// What came back for one request: the client's error text, or the status and body.
struct Reply {
    // Set when no body came back or the URL was refused; status and body then stay 0 and empty.
    std::optional<std::string> error;
    int status = 0;
    std::string body;
};

using ReplyHandler = std::function<void(Reply)>;

struct Exchange {
    std::shared_ptr<Shared> shared;  // the session must outlive its messages
    SoupMessage* message;
    ReplyHandler done;
};

// Work that must not hold up the main loop. Whatever it captures it hands on to the main queue
// by moving it, so that nothing that belongs to the main thread is released on the worker.
void runInBackground(std::function<void()> work) {
    // Held by a shared pointer so that, if starting the thread throws, job still holds the work
    // for the call below.
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    try {
        std::thread([job] { (*job)(); }).detach();
    } catch (const std::system_error&) {
        (*job)();  // no thread to be had: do it here rather than not at all
    }
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the Exchange that post allocated; it and its Shared reference are freed when this
    // returns, after the handler has run.
    std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(data));
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    Reply reply;
    if (!body) {
        // A missing body with no GError still counts as a client error.
        reply.error = error ? std::string(error->message) : std::string("request failed");
        if (error) g_error_free(error);
    } else {
        // Read only when a body arrived; any status, such as 500, is passed on for the
        // interpreters to judge.
        reply.status = static_cast<int>(soup_message_get_status(exchange->message));
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
        if (size > 0) reply.body.assign(bytes, size);
        g_bytes_unref(body);
    }
    // Released before the handler runs; post created the message with one reference.
    g_object_unref(exchange->message);
    if (exchange->done) exchange->done(std::move(reply));
}

// Main thread: one POST with the given body; `done` runs on the main thread.
void post(const std::shared_ptr<Shared>& shared, const std::string& url, const std::string& contentType,
          Bytes body, ReplyHandler done) {
    SoupMessage* message = soup_message_new("POST", url.c_str());
    // soup_message_new returns null for a URL it cannot parse; the handler then gets an error at
    // once, on the calling thread, and nothing is sent.
    if (!message) {
        if (done) done(Reply{"invalid URL: " + url, 0, {}});
        return;
    }
    // The body moves onto the heap and is lent to GBytes without a copy; the free function deletes
    // it when the last reference to the bytes goes.
    auto* held = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer data) { delete static_cast<Bytes*>(data); }, held);
    soup_message_set_request_body_from_bytes(message, contentType.c_str(), bytes);
    g_bytes_unref(bytes);
    auto* exchange = new Exchange{shared, message, std::move(done)};
    soup_session_send_and_read_async(shared->session, message, G_PRIORITY_DEFAULT, nullptr, onReply, exchange);
}

Bytes bytesOfText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

DictationService::Options DictationService::defaultOptions() {
    return Options{std::string(defaultWhisperURL), std::string(defaultGenerateURL), defaultTimeout};
}

DictationService::DictationService(MainQueue& queue) : DictationService(queue, defaultOptions()) {}

DictationService::DictationService(MainQueue& queue, Options options) {
    // A plain session keeps nothing between requests: no cookie jar, cache or credentials.
    SoupSession* session =
        soup_session_new_with_options("timeout", static_cast<guint>(options.timeout.count()), nullptr);
    shared_ = std::shared_ptr<Shared>(
        new Shared{queue, session, std::move(options.whisperURL), std::move(options.generateURL),
                   options.model.empty() ? cleanupModel() : std::move(options.model)});
}

DictationService::~DictationService() = default;

const std::string& DictationService::cleanupModel() {
    // A function-local static, so the environment is read once, at the first call, with
    // initialisation guarded against concurrent first calls.
    static const std::string model = DictationRequests::cleanupModelFrom(std::getenv("VELMOR_DICTATION_MODEL"));
    return model;
}

void DictationService::transcribe(Bytes pcm, TranscribeCompletion done) {
    MainQueue* queue = &shared_->queue;
    // Runs on the main thread with what the worker built; with no boundary it reports a client
    // failure instead of posting.
    auto send = [shared = shared_, done = std::move(done)](std::optional<std::string> boundary, Bytes body) mutable {
        if (!boundary) {
            done(Failure{Failure::Kind::client, "no random source for the form boundary"});
            return;
        }
        MainQueue* queue = &shared->queue;
        post(shared, shared->whisperURL, DictationRequests::multipartContentType(*boundary), std::move(body),
             [queue, done = std::move(done)](Reply reply) mutable {
                 if (reply.error) {
                     done(Failure{Failure::Kind::client, std::move(*reply.error)});
                     return;
                 }
                 // Reading the reply is moved off the main thread; the result comes back through
                 // the queue.
                 runInBackground([queue, reply = std::move(reply), done = std::move(done)]() mutable {
                     auto transcription = DictationRequests::interpretTranscription(reply.status, reply.body);
                     queue->post([done = std::move(done), transcription = std::move(transcription)]() mutable {
                         done(std::move(transcription));
                     });
                 });
             });
    };
    runInBackground([queue, pcm = std::move(pcm), send = std::move(send)]() mutable {
        auto boundary = DictationRequests::makeBoundary();
        // Without a boundary the body stays empty and send fails before using it.
        Bytes body = boundary ? DictationRequests::multipartBody(pcm, *boundary) : Bytes{};
        // Frees the audio as soon as the form holds it, not when the worker's closure is
        // destroyed.
        Bytes().swap(pcm);
        queue->post([send = std::move(send), boundary = std::move(boundary), body = std::move(body)]() mutable {
            send(std::move(boundary), std::move(body));
        });
    });
}

void DictationService::clean(std::string transcript, CleanCompletion done) {
    MainQueue* queue = &shared_->queue;
    // The transcript is copied into send because the original is then moved into the background
    // job; this copy is what done gets when clean-up fails.
    auto send = [shared = shared_, transcript, done = std::move(done)](std::string body) mutable {
        MainQueue* queue = &shared->queue;
        post(shared, shared->generateURL, "application/json", bytesOfText(body),
             [queue, transcript = std::move(transcript), done = std::move(done)](Reply reply) mutable {
                 // A client error never fails the call: the raw transcript is passed on instead.
                 if (reply.error) {
                     log("cleanup failed: " + *reply.error + "; using raw transcript");
                     done(std::move(transcript));
                     return;
                 }
                 runInBackground([queue, reply = std::move(reply), transcript = std::move(transcript),
                                  done = std::move(done)]() mutable {
                     auto cleaned = DictationRequests::interpretCleanup(reply.status, reply.body, transcript);
                     queue->post([cleaned = std::move(cleaned), transcript = std::move(transcript),
                                  done = std::move(done)]() mutable {
                         // interpretCleanup gives nothing for a non-200 status or an unexpected
                         // body.
                         if (!cleaned) {
                             log("cleanup model unavailable; using raw transcript");
                             done(std::move(transcript));
                             return;
                         }
                         done(std::move(*cleaned));
                     });
                 });
             });
    };
    // The model is copied out of Shared so the worker reads no shared state.
    runInBackground([queue, model = shared_->model, transcript = std::move(transcript), send = std::move(send)]() mutable {
        std::string body = DictationRequests::cleanupBody(model, transcript);
        queue->post([send = std::move(send), body = std::move(body)]() mutable { send(std::move(body)); });
    });
}

void DictationService::warmUp() {
    // Loading the model is all that is wanted; the answer, or its absence, is of no interest.
    post(shared_, shared_->generateURL, "application/json",
         bytesOfText(DictationRequests::warmUpBody(shared_->model)), nullptr);
}

}  // namespace Kovra
