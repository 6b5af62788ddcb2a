#pragma once

#include "RemoteAgentCore/KovraKeyPair.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// A computer this viewer paired with: what the pairing link and the accepting result gave.
struct PairedComputer {
    std::string id;    // Mac ID
    std::string key;   // the computer's public key, Base64url
    std::string name;  // the name the computer sent when it accepted
    std::string host;  // rendezvous host from the pairing link
    bool operator==(const PairedComputer&) const = default;
};

// The viewer's device key and its paired computers. The key file holds the Base64url private
// scalar and is created with mode 0600; the computers live beside it in "<key file>.computers.json".
class ViewerStore {
public:
    explicit ViewerStore(std::filesystem::path keyFile);

    // The device key; a new one is made and written when the file does not exist yet. Errors
    // (unreadable or malformed file, no permission) come back as text.
    std::optional<KovraKeyPair> loadOrCreateKey(std::string& error) const;

    // The stored computers; a missing or unreadable file gives none.
    std::vector<PairedComputer> computers() const;
    // Adds the computer, replacing an entry with the same id. Written atomically.
    bool saveComputer(const PairedComputer& computer, std::string& error) const;

    const std::filesystem::path& keyFile() const { return keyFile_; }
    std::filesystem::path computersFile() const;

private:
    std::filesystem::path keyFile_;
};

}  // namespace Kovra
