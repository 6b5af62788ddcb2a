/*
 * Covers building a WAV file from raw PCM, the id carried by each dictation phase, and
 * DictationBuffer, which collects PCM chunks for one utterance at a time. The buffer holds at most
 * one active id: start begins afresh, append adds only while an id is active and only whole chunks
 * that fit under DictationAudio::maxBytes, and finish or cancel with the active id ends it,
 * returning or discarding the bytes.
 */
#include "RemoteAgentCore/DictationAudio.h"
#include "RemoteAgentCore/DictationBuffer.h"
#include "RemoteAgentCore/DictationPhase.h"

#include <gtest/gtest.h>

using namespace Kovra;

namespace {

// Reads four bytes as a little-endian 32-bit value, the order the header fields are checked in.
std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

// Chunks of one repeated byte; tests pass distinct values to tell chunks apart in the result.
Bytes filled(std::size_t size, std::uint8_t value = 0x5A) { return Bytes(size, value); }

constexpr std::size_t max = DictationAudio::maxBytes;

}  // namespace

TEST(DictationAudio, HeaderOfEmptyPCM) {
    const Bytes expected{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                         16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                         2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
    // An empty PCM input gives a 44-byte header and nothing after it.
    EXPECT_EQ(DictationAudio::wav({}, DictationAudio::sampleRate), expected);
}

TEST(DictationAudio, SizesAndRates) {
    struct Case { std::size_t pcmBytes; std::uint32_t rate; std::uint32_t writtenRate; };
    // Rates up to 2147483647 are written as given and larger ones are capped there, so offset 28,
    // checked against twice the rate, still fits: 2147483647 × 2 = 4294967294.
    for (const Case& c : {Case{32000, 16000, 16000}, Case{3, 16000, 16000}, Case{1, 44100, 44100},
                          Case{2, 2147483647, 2147483647}, Case{2, 4294967295u, 2147483647}}) {
        SCOPED_TRACE(c.pcmBytes);
        Bytes pcm = filled(c.pcmBytes);
        // A different last byte shows the final PCM byte is copied rather than cut off.
        pcm.back() = 0xA5;
        const Bytes file = DictationAudio::wav(pcm, c.rate);
        ASSERT_EQ(file.size(), 44 + c.pcmBytes);  // no pad byte for odd lengths
        // Offset 4 holds the PCM size plus 36 and offset 40 the PCM size itself; 3 bytes of PCM
        // give 39 and 3.
        EXPECT_EQ(u32At(file, 4), c.pcmBytes + 36);
        EXPECT_EQ(u32At(file, 24), c.writtenRate);
        EXPECT_EQ(u32At(file, 28), c.writtenRate * 2);
        EXPECT_EQ(u32At(file, 40), c.pcmBytes);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), file.begin() + 44));
    }
}

TEST(DictationPhase, IdAndEquality) {
    using P = DictationPhase;
    EXPECT_EQ(P{P::Start{"a"}}.id(), "a");
    EXPECT_EQ((P{P::End{"b", false}}.id()), "b");
    EXPECT_EQ(P{P::Cancel{"c"}}.id(), "c");
    // Equality compares the cleanup flag as well as the kind of phase.
    EXPECT_NE((P{P::End{"b", false}}), (P{P::End{"b", true}}));
    EXPECT_NE((P{P::Start{"a"}}), (P{P::Cancel{"a"}}));
}

TEST(DictationBuffer, ChunksOutsideAnUtteranceAreIgnored) {
    DictationBuffer buffer;
    buffer.append(filled(10));
    EXPECT_FALSE(buffer.activeID());
    EXPECT_TRUE(buffer.pcm().empty());
    EXPECT_FALSE(buffer.overflowed());

    buffer.start("u1");
    buffer.append(filled(4));
    ASSERT_TRUE(buffer.finish("u1"));
    buffer.append(filled(4));  // after the end
    EXPECT_TRUE(buffer.pcm().empty());
}

TEST(DictationBuffer, ChunksThatDoNotFitWholeAreDropped) {
    DictationBuffer buffer;
    buffer.start("u1");
    buffer.append(filled(max - 1000));
    // Chunks of max - 1000 and 1000 bytes fill the buffer exactly without overflow; one further
    // byte is dropped whole and sets the flag.
    buffer.append(filled(1000));
    EXPECT_EQ(buffer.pcm().size(), max);
    EXPECT_FALSE(buffer.overflowed());
    buffer.append(filled(1));
    EXPECT_EQ(buffer.pcm().size(), max);
    EXPECT_TRUE(buffer.overflowed());

    buffer.start("u2");
    EXPECT_FALSE(buffer.overflowed());
    buffer.append(filled(max - 1000));
    // The 2000-byte chunk is dropped whole, not split, and the later 500-byte chunk still fits,
    // leaving max - 500 bytes.
    buffer.append(filled(2000));
    EXPECT_TRUE(buffer.overflowed());
    buffer.append(filled(500, 0x11));  // a smaller later chunk still fits
    EXPECT_EQ(buffer.pcm().size(), max - 500);
    EXPECT_EQ(buffer.pcm().back(), 0x11);
    EXPECT_TRUE(buffer.overflowed());

    // finish hands over what was kept and leaves the flag for the caller to read.
    const auto audio = buffer.finish("u2");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->size(), max - 500);
    EXPECT_TRUE(buffer.overflowed());
    buffer.start("u3");
    EXPECT_FALSE(buffer.overflowed());
}

TEST(DictationBuffer, OnlyTheActiveIdFinishesOrCancels) {
    DictationBuffer buffer;
    EXPECT_FALSE(buffer.finish("u1"));  // idle

    buffer.start("u1");
    buffer.append(filled(3, 1));
    // A finish or cancel naming another id changes nothing, and recording continues.
    EXPECT_FALSE(buffer.finish("u2"));
    buffer.cancel("u2");
    EXPECT_EQ(buffer.activeID(), "u1");
    buffer.append(filled(2, 2));  // still recording
    EXPECT_EQ(buffer.finish("u1"), (Bytes{1, 1, 1, 2, 2}));
    EXPECT_FALSE(buffer.activeID());
    EXPECT_TRUE(buffer.pcm().empty());

    buffer.start("u3");
    buffer.append(filled(4));
    buffer.cancel("u3");
    EXPECT_FALSE(buffer.activeID());
    EXPECT_TRUE(buffer.pcm().empty());
    EXPECT_FALSE(buffer.finish("u3"));

    buffer.start("u4");  // nothing recorded yet: empty audio, not nothing
    EXPECT_EQ(buffer.finish("u4"), Bytes{});
}

TEST(DictationBuffer, NewStartDiscardsTheEarlierUtterance) {
    DictationBuffer buffer;
    buffer.start("u1");
    buffer.append(filled(5, 1));
    buffer.start("u2");
    buffer.append(filled(2, 2));
    // Starting again discards the earlier bytes and id, so finishing u1 returns nothing.
    EXPECT_FALSE(buffer.finish("u1"));
    EXPECT_EQ(buffer.finish("u2"), (Bytes{2, 2}));

    buffer.start("u5");
    buffer.append(filled(5, 1));
    buffer.start("u5");  // same id again also starts afresh
    EXPECT_EQ(buffer.finish("u5"), Bytes{});
}

TEST(DictationBuffer, FinishMovesTheBytesOut) {
    DictationBuffer buffer;
    buffer.start("u1");
    buffer.append(filled(1 << 20));
    const std::uint8_t* collected = buffer.pcm().data();
    const auto audio = buffer.finish("u1");
    ASSERT_TRUE(audio);
    // The same data pointer shows finish moves the vector out instead of copying it.
    EXPECT_EQ(audio->data(), collected);
}
