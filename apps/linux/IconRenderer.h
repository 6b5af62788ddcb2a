#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkIconTheme GtkIconTheme;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GIcon GIcon;

namespace Kovra {

// Application icons as 64 × 64 RGBA PNG: from the icon theme for desktop entries, from the
// pixels a window publishes (_NET_WM_ICON) otherwise. Main thread only.
class IconRenderer {
public:
    static constexpr int size = 64;

    IconRenderer() = default;
    ~IconRenderer();
    IconRenderer(const IconRenderer&) = delete;
    IconRenderer& operator=(const IconRenderer&) = delete;

    // Shown for applications that bring no icon of their own, as the system does.
    static constexpr const char* genericIcon = "application-x-executable";

    // The Icon of the desktop entry file at `location` (a theme name or a file); the generic
    // icon when it names none or none that can be found. Nothing if the file is not an entry.
    std::optional<Bytes> entryIcon(const std::string& location);

    // An icon of the theme by name.
    std::optional<Bytes> namedIcon(const std::string& name);

    // _NET_WM_ICON data: (width, height, width × height non-premultiplied ARGB) repeated. The
    // smallest image at least 64 pixels each way is taken, else the largest.
    static std::optional<Bytes> windowIcon(const std::vector<std::uint32_t>& data);

    // Any image, drawn into 64 × 64 with alpha and encoded as PNG.
    static std::optional<Bytes> png(GdkPixbuf* image);

private:
    GtkIconTheme* theme();
    std::optional<Bytes> themed(GIcon* icon);

    GtkIconTheme* ownTheme_ = nullptr;
};

}  // namespace Kovra
