#include "session/ReceiverReportWatch.h"

namespace Kovra {

ReceiverReportWatch::ReceiverReportWatch(MainQueue::Duration limit) : limit_(limit) {}

bool ReceiverReportWatch::observe(MainQueue::MonoTime now, const Sample& sample) {
    if (expired_) return false;
    const bool sending = started_ && sample.packetsSent > packetsSent_;
    packetsSent_ = sample.packetsSent;
    if (!started_) {
        started_ = true;
        lastEvidence_ = now;
    }
    // A report that disappeared is no news; only a new one counts.
    if (sample.reports && sample.reports != reports_) {
        reports_ = sample.reports;
        lastEvidence_ = now;
    }
    if (!sending) {
        lastEvidence_ = now;
        return false;
    }
    if (now - lastEvidence_ >= limit_) {
        expired_ = true;
        return true;
    }
    return false;
}

}  // namespace Kovra
