/*
 * Tests two agent helpers: reading a pretty hostname out of machine-info text, and the QR encoder
 * for pairing URLs. The encoded symbol is checked for its size, its level-M format bits and its
 * capacity limit. When KOVRA_ZBARIMG names a scanner, the symbol is also drawn into a PBM image
 * and read back by that scanner.
 */
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "agent/ComputerName.h"
#include "agent/QrCode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace Kovra;

namespace {

TEST(ComputerName, PrettyHostnameFromMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    for (const auto& c : {
             // The cases cover double and single quotes, backslash escapes, trailing blanks, # and
             // ; comment lines, blanks around '=', a repeated key where the last one wins, empty
             // values, a key that only shares a prefix, a key with no '=', and empty text.
             Case{"PRETTY_HOSTNAME=\"Ali'nin Laptop'u\"\n", "Ali'nin Laptop'u"},
             Case{"PRETTY_HOSTNAME='Zeynep \"Z\" PC'", "Zeynep \"Z\" PC"},
             Case{"PRETTY_HOSTNAME=Plain\\ Name  \n", "Plain Name"},
             Case{"PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\o/\"", "Say \"hi\" \\o/"},
             Case{"# PRETTY_HOSTNAME=No\nCHASSIS=laptop\n  PRETTY_HOSTNAME = \"Ayşe'nin Bilgisayarı\"\nDEPLOYMENT=x\n",
                  "Ayşe'nin Bilgisayarı"},
             Case{"; comment\nPRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
             Case{"PRETTY_HOSTNAME=\n", std::nullopt},
             Case{"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
             Case{"PRETTY_HOSTNAMEX=a\nICON_NAME=computer\n", std::nullopt},
             Case{"PRETTY_HOSTNAME", std::nullopt},
             Case{"", std::nullopt},
         }) {
        // The input text is attached to any failure, because the loop alone does not say which
        // case failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ComputerName::prettyHostname(c.text), c.name);
    }
}

TEST(ComputerName, TheCurrentNameIsNeverEmpty) { EXPECT_FALSE(ComputerName::current().empty()); }

// The format information next to the top-left finder pattern: 15 bits, masked with 0x5412; the
// top two data bits name the error correction level (M is 00).
int errorCorrectionBits(const QrCode& code) {
    // Bits are read most significant first. The first loop reads row 8, columns 0 to 8, skipping
    // column 6. The second reads column 8, rows 7 down to 0, skipping row 6. That gives 8 + 7 = 15
    // bits, and after unmasking, bits 14 and 13 hold the level.
    int bits = 0;
    for (int x : {0, 1, 2, 3, 4, 5, 7, 8}) bits = (bits << 1) | (code.isDark(x, 8) ? 1 : 0);
    for (int y : {7, 5, 4, 3, 2, 1, 0}) bits = (bits << 1) | (code.isDark(8, y) ? 1 : 0);
    return ((bits ^ 0x5412) >> 13) & 3;
}

// Each call uses a fresh key pair and 32 random bytes, so the URL differs every time; the
// dereference expects pairingURL to succeed for these inputs.
std::string pairingUrlForTest() {
    return *pairingURL(KovraKeyPair::generate().publicKey(), randomBytes(32), "Ayşe'nin Bilgisayarı",
                       "signal.example.net");
}

TEST(QrCode, LevelMSymbolOfThePairingUrl) {
    const auto code = QrCode::encode(pairingUrlForTest());
    ASSERT_TRUE(code);
    // The side is 17 + 4 × version modules, so version 1 is 21 and version 40 is 177.
    EXPECT_EQ((code->size - 17) % 4, 0);  // a standard version: 21, 25, … modules
    // There is one dark flag for each module of the square.
    EXPECT_EQ(code->dark.size(), static_cast<std::size_t>(code->size * code->size));
    EXPECT_EQ(errorCorrectionBits(*code), 0);
    // More than version 40 holds at level M.
    EXPECT_FALSE(QrCode::encode(std::string(2400, 'a')));
}

#ifdef KOVRA_ZBARIMG
TEST(QrCode, AScannerReadsThePairingUrlBack) {
    const auto url = pairingUrlForTest();
    const auto code = QrCode::encode(url);
    ASSERT_TRUE(code);
    const int scale = 4;
    // The image side covers the symbol plus a quiet zone on both edges, with each module drawn as
    // scale × scale pixels.
    const int side = (code->size + 2 * QrCode::quietZoneModules) * scale;
    // The process id in the name keeps parallel test runs from sharing one file.
    const auto file = std::filesystem::temp_directory_path() / ("kovra-qr-" + std::to_string(::getpid()) + ".pbm");
    {
        // The stream lives in its own block, so the file is closed and flushed before the scanner
        // opens it.
        std::ofstream out(file);
        // Plain PBM starts with the P1 header, then the width and height; each pixel is then
        // written as 1 for black or 0 for white.
        out << "P1\n" << side << ' ' << side << '\n';
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // A pixel maps to a module by dividing by scale and removing the quiet zone.
                // Coordinates below 0 or at size and above fall in the quiet zone and stay light.
                const int mx = x / scale - QrCode::quietZoneModules;
                const int my = y / scale - QrCode::quietZoneModules;
                const bool dark = mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->isDark(mx, my);
                out << (dark ? '1' : '0') << (x + 1 < side ? ' ' : '\n');
            }
        }
    }
    // The --raw option prints only the decoded text, and -q with the stderr redirect keeps other
    // output away; the path is single-quoted.
    const auto command = std::string(KOVRA_ZBARIMG) + " --raw -q '" + file.string() + "' 2>/dev/null";
    std::string read;
    // If popen fails, read stays empty and the expectation below fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer;
        while (std::fgets(buffer.data(), buffer.size(), pipe)) read += buffer.data();
        ::pclose(pipe);
    }
    // The file is removed before the check, so a failing expectation still leaves no file behind.
    std::filesystem::remove(file);
    // The scanner ends its raw output with a newline.
    EXPECT_EQ(read, url + "\n");
}
#endif

}  // namespace
