// Decoding cost of phone commands on the control channel's delivery thread.
#include "RemoteAgentCore/ControlCommand.h"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

using Kovra::ControlCommand;

namespace {

// Roughly what a phone sends while someone works: pointer traffic dominates.
std::vector<std::string> typicalMix() {
    // 97 messages in all, kept in blocks by kind; the counts set each kind's share of the mix,
    // e.g. rmove is 40 of the 97.
    std::vector<std::string> mix;
    const auto add = [&](int times, const std::string& message) { mix.insert(mix.end(), times, message); };
    add(40, R"({"t":"rmove","dx":3.5,"dy":-1.25})");
    add(15, R"({"t":"move","x":0.4213,"y":0.7781})");
    add(10, R"({"t":"scroll","dx":0,"dy":-42.5})");
    add(6, R"({"t":"click","b":"left","x":0.25,"y":0.5})");
    add(2, R"({"t":"click","b":"right","x":0.25,"y":0.5,"n":2})");
    add(3, R"({"t":"down","b":"left"})");
    add(3, R"({"t":"up","b":"left"})");
    add(6, R"({"t":"swipe","phase":"change","axis":"h","p":0.42,"v":1.8})");
    add(4, R"({"t":"key","k":"tab","m":["cmd"]})");
    add(2, R"({"t":"key","k":"Return"})");
    add(3, R"({"t":"text","s":"Merhaba, yarın saat üçte görüşelim 👋"})");
    add(1, R"({"t":"clip","s":"https://example.org/a/long/path?with=query&and=more","paste":true})");
    add(1, R"({"t":"dictate","id":"3f2a-77c1","phase":"end"})");
    add(1, R"({"t":"apps"})");
    return mix;
}

// Each iteration parses one message, walking the mix in order and wrapping to the start, so items
// per second are messages and bytes are the summed sizes of the messages actually parsed.
void parseTypicalMix(benchmark::State& state) {
    const std::vector<std::string> mix = typicalMix();
    std::size_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& message = mix[i];
        // DoNotOptimize keeps the parse result alive, so the call cannot be dropped as unused.
        benchmark::DoNotOptimize(ControlCommand::parse(message));
        bytes += message.size();
        if (++i == mix.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(parseTypicalMix);

// Parses the same message on every iteration; bytes processed are the iteration count times its
// size.
void parseSingle(benchmark::State& state, const std::string& message) {
    for (auto _ : state) benchmark::DoNotOptimize(ControlCommand::parse(message));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

const std::string rmove = R"({"t":"rmove","dx":3.5,"dy":-1.25})";
// 500 copies of a family emoji whose members are joined by zero-width joiners, so each grapheme
// spans several code points and many UTF-8 bytes.
const std::string longText = R"({"t":"text","s":")" + repeated("👨‍👩‍👧", 500) + R"("})";
// 50000 copies of 'ç', two bytes each in UTF-8, so about 100 KB of string content.
const std::string largeClip = R"({"t":"clip","s":")" + repeated("ç", 50000) + R"("})";
// One byte over the limit: refused before any JSON decoding.
const std::string oversized = R"({"t":"apps"})" + std::string(ControlCommand::maxMessageBytes, ' ');

// The capture name labels the result line; the third argument is handed to parseSingle as the
// message.
BENCHMARK_CAPTURE(parseSingle, rmove, rmove);
BENCHMARK_CAPTURE(parseSingle, text500Emoji, longText);
BENCHMARK_CAPTURE(parseSingle, clip50000, largeClip);
BENCHMARK_CAPTURE(parseSingle, oversized, oversized);

}  // namespace
