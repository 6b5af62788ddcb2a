/*
 * Runs each dictated utterance from recording to typed text. A start command opens the buffer and
 * warms the service up. An end command closes the buffer and, when there is enough audio, posts a
 * job. The job then moves through transcribe, an optional clean and finish, which types the text.
 * Each step reports a stage to the phone: "empty", "transcribing", "cleaning", "error" or "done".
 * Every service callback captures the flow strongly and the job shared, so a job outlives the
 * command that made it.
 */
#include "dictation/DictationFlow.h"

#include <charconv>
#include <chrono>
#include <utility>
#include <variant>

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/Unicode.h"

namespace Kovra {

namespace {

// One decimal, always with a point whatever the process locale says.
std::string oneDecimal(double value) {
    // to_chars ignores the locale; with fixed format and precision 1, 2.5 becomes "2.5" and 3
    // becomes "3.0".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

}  // namespace

// One finished utterance on its way to the keyboard.
struct DictationFlow::Job {
    // The id is echoed in every stage event, so the phone can tell concurrent jobs apart.
    std::string id;
    Bytes pcm;
    // Kept apart from pcm, because pcm is moved into the service before finish needs the length
    // for its log line.
    std::size_t audioBytes;
    bool cleanup;
    bool overflowed;
    MainQueue::MonoTime startTime{};
};

std::shared_ptr<DictationFlow> DictationFlow::create(MainQueue& queue, std::shared_ptr<DictationServiceInterface> service,
                                                     TypeText typeText, SendEvent sendEvent, EndedQuery ended) {
    return std::shared_ptr<DictationFlow>(
        new DictationFlow(queue, std::move(service), std::move(typeText), std::move(sendEvent), std::move(ended)));
}

DictationFlow::DictationFlow(MainQueue& queue, std::shared_ptr<DictationServiceInterface> service, TypeText typeText,
                             SendEvent sendEvent, EndedQuery ended)
    : queue_(queue),
      service_(std::move(service)),
      typeText_(std::move(typeText)),
      sendEvent_(std::move(sendEvent)),
      ended_(std::move(ended)) {}

void DictationFlow::appendAudio(const std::uint8_t* data, std::size_t length) {
    buffer_.append(data, length);
}

void DictationFlow::handleDictation(const DictationPhase& phase) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    // Only the three phase alternatives are acted on; any other value in the variant is ignored.
    if (const auto* start = std::get_if<DictationPhase::Start>(&phase.value)) {
        buffer_.start(start->id);
        service_->warmUp();  // so that the model is loaded by the time the user stops
    } else if (const auto* endPhase = std::get_if<DictationPhase::End>(&phase.value)) {
        end(endPhase->id, endPhase->cleanup);
    } else if (const auto* cancel = std::get_if<DictationPhase::Cancel>(&phase.value)) {
        buffer_.cancel(cancel->id);
    }
}

void DictationFlow::end(const std::string& id, bool cleanup) {
    // An end for an utterance that is not being recorded, such as one already cancelled or
    // replaced by a later start, is ignored.
    if (buffer_.activeID() != id) return;
    // Read before finish so that the job knows whether this utterance's audio was cut short;
    // finish then ends the recording for this id.
    const bool overflowed = buffer_.overflowed();
    auto pcm = buffer_.finish(id);
    // A missing recording and one at or below 9600 bytes are both reported as "empty". At 32000
    // bytes per second, 9600 bytes is 0.3 s of audio and 9601 bytes is sent on.
    if (!pcm || pcm->size() <= minimumBytes) {
        sendStage(id, "empty");
        return;
    }
    sendStage(id, "transcribing");
    auto job = std::make_shared<Job>();
    job->id = id;
    job->audioBytes = pcm->size();
    job->pcm = std::move(*pcm);
    job->cleanup = cleanup;
    job->overflowed = overflowed;
    // Transcription starts on a later turn of the queue, not inside the command handler. The weak
    // capture means that a flow destroyed before that turn drops the job silently, after
    // "transcribing" was already sent.
    queue_.post([weak = weak_from_this(), job] {
        if (auto self = weak.lock()) self->run(job);
    });
}

void DictationFlow::run(const std::shared_ptr<Job>& job) {
    // The clock starts when the service is called, so the logged elapsed time leaves out the wait
    // in the queue.
    job->startTime = queue_.now();
    // The strong self capture keeps the flow, and through it the service, alive until the service
    // answers.
    service_->transcribe(std::move(job->pcm), [self = shared_from_this(), job](auto transcription) {
        self->transcribed(job, std::move(transcription));
    });
}

void DictationFlow::transcribed(const std::shared_ptr<Job>& job, DictationServiceInterface::Transcription transcription) {
    if (const auto* failure = std::get_if<DictationServiceInterface::Failure>(&transcription)) {
        // The phone hears of it even after the session ended; the event is dropped there.
        log("dictation failed: " + failure->description);
        sendStage(job->id, "error");
        return;
    }
    // A Transcription that is not a Failure holds a string here; an empty one counts as nothing
    // said.
    auto& text = std::get<std::string>(transcription);
    if (text.empty()) {
        sendStage(job->id, "empty");
        return;
    }
    if (!job->cleanup) {
        finish(job, text);
        return;
    }
    sendStage(job->id, "cleaning");
    // The transcript is moved into the service, so only the cleaned text reaches finish.
    service_->clean(std::move(text), [self = shared_from_this(), job](const std::string& cleaned) {
        self->finish(job, cleaned);
    });
}

void DictationFlow::finish(const std::shared_ptr<Job>& job, const std::string& text) {
    // Once the session has ended, nothing is typed and no "done" stage is sent; earlier stages may
    // still have gone out.
    if (ended_()) return;
    typeText_(text);
    // bytesPerSecond converts the byte count to seconds; for example, 64000 bytes logs as "2.0s
    // audio".
    const double audioSeconds = static_cast<double>(job->audioBytes) / bytesPerSecond;
    const double elapsed = std::chrono::duration<double>(queue_.now() - job->startTime).count();
    // The count is in graphemes, not bytes, so one accented letter or emoji counts as 1.
    log("dictation " + oneDecimal(audioSeconds) + "s audio \u2192 " + std::to_string(Unicode::graphemeCount(text)) +
        " chars in " + oneDecimal(elapsed) + "s" + (job->overflowed ? " (truncated)" : ""));
    sendStage(job->id, "done", &text);
}

void DictationFlow::sendStage(const std::string& id, const char* stage, const std::string* text) {
    // Every event has the same shape, {"t":"dictation","id":…,"stage":…}; only "done" adds the
    // typed text under "text".
    nlohmann::json event = {{"t", "dictation"}, {"id", id}, {"stage", stage}};
    if (text) event["text"] = *text;
    sendEvent_(event);
}

}  // namespace Kovra
