/*
 * Reads a WAV file into its raw sample bytes for dictation, accepting only 16-bit PCM, mono, at
 * 16000 Hz. read loads the whole file, and parse walks its RIFF chunks from byte 12, checking the
 * format chunk and returning the data chunk's bytes. Every failure comes back as a DictationWav
 * with no samples and an error text.
 */
#include "tools/viewer/DictationWav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace Kovra {

namespace {

std::uint32_t le(const Bytes& b, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    // Reads from the highest byte down, so the bytes 0x10 0x27 give 0x2710, which is 10000.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[at + std::size_t(i)];
    return value;
}

DictationWav failure(std::string error) {
    return DictationWav{std::nullopt, std::move(error)};
}

}  // namespace

DictationWav DictationWav::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read " + path);
    return parse(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

DictationWav DictationWav::parse(const Bytes& file) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return failure("not a WAV file");
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string id(reinterpret_cast<const char*>(file.data() + at), 4);
        const std::uint64_t size = le(file, at + 4, 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > file.size()) return failure("the WAV format chunk is cut short");
            const auto format = le(file, body, 2), channels = le(file, body + 2, 2), rate = le(file, body + 4, 4),
                       bits = le(file, body + 14, 2);
            // bits sits at offset 14 of the format body, after the byte rate and block align,
            // which are not checked.
            if (format != 1 || channels != 1 || rate != 16000 || bits != 16)
                return failure("dictation audio must be 16-bit PCM, mono, 16000 Hz");
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return failure("the WAV file has no format before its samples");
            // A length past the end (a file still being written) means "up to the end".
            const std::size_t end = std::size_t(std::min<std::uint64_t>(body + size, file.size()));
            Bytes pcm(file.begin() + std::ptrdiff_t(body), file.begin() + std::ptrdiff_t(end));
            // An odd trailing byte, half a sample, is dropped.
            if (pcm.size() % 2) pcm.pop_back();
            return DictationWav{std::move(pcm), {}};
        }
        // Chunks are padded to an even length, so a 5-byte chunk at 36 moves on to 36 + 8 + 5 + 1
        // = 50.
        at = body + std::size_t(size) + (size & 1);
    }
    return failure("the WAV file has no samples");
}

}  // namespace Kovra
