/*
 * Times signing and signature checking on freshly generated key pairs: verifying a phone's
 * signature over an answer message built around a 3000-byte SDP, and signing an offer message
 * built around a 4000-byte one.
 */
#include <benchmark/benchmark.h>

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"

namespace {

// The agent verifies one answer per session; the server verifies every sign-in.
void BM_VerifyAnswerSignature(benchmark::State& state) {
    const Kovra::KovraKeyPair phone = Kovra::KovraKeyPair::generate();
    const std::string sdp(3000, 'a');
    const std::string text = Kovra::answerMessage("mac", phone.id(), "session", sdp);
    const std::string signature = phone.sign(text);
    // Only the call in the loop is timed; key generation, message building and signing happen once
    // before it.
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kovra::verify(phone.publicKey(), text, signature));
    }
}
BENCHMARK(BM_VerifyAnswerSignature);

void BM_SignOffer(benchmark::State& state) {
    const Kovra::KovraKeyPair mac = Kovra::KovraKeyPair::generate();
    const std::string text = Kovra::offerMessage(mac.id(), "device", "session", std::string(4000, 'o'));
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac.sign(text));
    }
}
BENCHMARK(BM_SignOffer);

}  // namespace
