#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Kovra::Testing {

// Bytes from hexadecimal text as published in standards ("C9AF…").
inline Bytes hexBytes(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The RFC 6979 (A.2.5) P-256 key: its public point and a signature over "sample" are published.
namespace Rfc6979 {
inline constexpr const char* scalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
inline constexpr const char* publicPoint =
    "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
inline constexpr const char* sampleSignature =
    "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
    "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
}  // namespace Rfc6979

}  // namespace Kovra::Testing
