#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/rendezvous/WebAppSite.h"

typedef struct _GBytes GBytes;
typedef struct _GResource GResource;

namespace Kovra {

// The web viewer's files as the build put them into the binary: every file below `prefix` in
// the resource, looked up once when made.
class GResourceWebFiles final : public WebFileSource {
public:
    GResourceWebFiles(GResource* resource, std::string prefix);
    ~GResourceWebFiles() override;
    GResourceWebFiles(const GResourceWebFiles&) = delete;
    GResourceWebFiles& operator=(const GResourceWebFiles&) = delete;

    std::optional<std::string_view> file(std::string_view name) const override;
    std::size_t count() const { return files_.size(); }

private:
    void add(GResource* resource, const std::string& folder);

    std::string prefix_;
    std::map<std::string, GBytes*, std::less<>> files_;
};

}  // namespace Kovra
