#pragma once

#include "keystore/SecretStore.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovra {

// An in-memory secret store for tests: items by service, every call recorded, failures
// scriptable.
class FakeSecretStore final : public SecretStore {
public:
    struct Item {
        std::string label;
        Bytes secret;
        bool operator==(const Item&) const = default;
    };

    std::map<std::string, Item, std::less<>> items;
    std::vector<std::string> calls;  // "lookup <service>", "remove <service>", "add <service> <label>"

    std::optional<SecretStoreError> lookupFailure;  // every lookup fails with this while set
    std::optional<SecretStoreError> addFailure;     // every add fails with this while set
    bool secretService = false;                     // stands for the desktop's Secret Service

    SecretLookup lookup(std::string_view service) override {
        calls.push_back("lookup " + std::string(service));
        if (lookupFailure) return SecretLookup::failed(*lookupFailure);
        const auto found = items.find(service);
        if (found == items.end()) return SecretLookup::notFound();
        return SecretLookup::found(found->second.secret);
    }

    void remove(std::string_view service) override {
        calls.push_back("remove " + std::string(service));
        if (const auto found = items.find(service); found != items.end()) items.erase(found);
    }

    std::optional<SecretStoreError> add(std::string_view service, std::string_view label,
                                        const Bytes& secret) override {
        calls.push_back("add " + std::string(service) + " " + std::string(label));
        if (addFailure) return addFailure;
        // An add over an existing item fails, so that tests show the old item is deleted first.
        if (items.contains(service)) return SecretStoreError{17, "duplicate item"};
        items.emplace(std::string(service), Item{std::string(label), secret});
        return std::nullopt;
    }

    bool isSecretService() const override { return secretService; }
};

}  // namespace Kovra
