/*
 * Renders application icons as 64 × 64 PNG with GTK and GdkPixbuf. Theme lookups go through the
 * screen's icon theme or a private fallback. Window-published ARGB pixels are copied into a
 * pixbuf. Every path ends in png, which adds alpha, scales and encodes. Ref releases GObject
 * references on each early return.
 */
#include "apps/linux/IconRenderer.h"

#include <memory>

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

namespace Kovra {

namespace {

struct Unref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

}  // namespace

// Only the fallback theme is owned here; the screen's theme is not released.
IconRenderer::~IconRenderer() {
    if (ownTheme_ != nullptr) g_object_unref(ownTheme_);
}

GtkIconTheme* IconRenderer::theme() {
    // With GTK running on a display, the user's theme; without one, a theme of our own.
    if (GdkScreen* screen = gdk_screen_get_default()) return gtk_icon_theme_get_for_screen(screen);
    // The fallback theme is created once, on first use without a screen, and then reused.
    if (ownTheme_ == nullptr) {
        ownTheme_ = gtk_icon_theme_new();
        gtk_icon_theme_set_custom_theme(ownTheme_, "Adwaita");
    }
    return ownTheme_;
}

std::optional<Bytes> IconRenderer::png(GdkPixbuf* image) {
    if (image == nullptr || gdk_pixbuf_get_width(image) <= 0 || gdk_pixbuf_get_height(image) <= 0) return std::nullopt;
    // FALSE adds an opaque alpha channel without making any colour transparent. The result is a
    // new reference, so the caller's image is not released here.
    Ref<GdkPixbuf> withAlpha(gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0));
    if (!withAlpha) return std::nullopt;
    Ref<GdkPixbuf> scaled;
    // Any other size is stretched to exactly 64 × 64 without keeping the aspect ratio, so 128 × 32
    // becomes 64 × 64.
    if (gdk_pixbuf_get_width(withAlpha.get()) == size && gdk_pixbuf_get_height(withAlpha.get()) == size) {
        scaled = std::move(withAlpha);
    } else {
        scaled.reset(gdk_pixbuf_scale_simple(withAlpha.get(), size, size, GDK_INTERP_HYPER));
        if (!scaled) return std::nullopt;
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &length, "png", &error, nullptr)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return bytes;
}

std::optional<Bytes> IconRenderer::themed(GIcon* icon) {
    // FORCE_SIZE makes the theme deliver 64 pixels even when it holds only other sizes.
    Ref<GtkIconInfo> found(gtk_icon_theme_lookup_by_gicon(theme(), icon, size, GTK_ICON_LOOKUP_FORCE_SIZE));
    if (!found) return std::nullopt;
    GError* error = nullptr;
    Ref<GdkPixbuf> image(gtk_icon_info_load_icon(found.get(), &error));
    g_clear_error(&error);
    return png(image.get());
}

std::optional<Bytes> IconRenderer::namedIcon(const std::string& name) {
    Ref<GIcon> icon(g_themed_icon_new(name.c_str()));
    return themed(icon.get());
}

std::optional<Bytes> IconRenderer::entryIcon(const std::string& location) {
    Ref<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(location.c_str()));
    if (!info) return std::nullopt;
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()))) {
        // An entry whose icon cannot be rendered gets the generic icon; only an unreadable entry
        // file gives nothing.
        if (auto png = themed(icon)) return png;
    }
    return namedIcon(genericIcon);
}

std::optional<Bytes> IconRenderer::windowIcon(const std::vector<std::uint32_t>& data) {
    constexpr std::uint32_t largest = 4096;
    struct Candidate {
        std::size_t offset;
        std::uint32_t width, height;
    };
    std::optional<Candidate> best;
    const auto better = [](const Candidate& a, const Candidate& b) {  // is a better than b?
        const bool aFits = a.width >= size && a.height >= size;
        const bool bFits = b.width >= size && b.height >= size;
        const std::uint64_t aArea = std::uint64_t{a.width} * a.height;
        const std::uint64_t bArea = std::uint64_t{b.width} * b.height;
        if (aFits != bFits) return aFits;
        return aFits ? aArea < bArea : aArea > bArea;
    };
    // Stops at the first record that is empty, wider or taller than 4096, or longer than the data
    // that remains, and keeps the best record seen before it. at never passes data.size(), so the
    // subtraction cannot wrap.
    for (std::size_t at = 0; data.size() - at >= 2;) {
        const std::uint32_t width = data[at];
        const std::uint32_t height = data[at + 1];
        if (width == 0 || height == 0 || width > largest || height > largest) break;
        const std::size_t count = std::size_t{width} * height;
        if (count > data.size() - at - 2) break;
        const Candidate candidate{at + 2, width, height};
        // Records 16 × 16, 48 × 48 and 128 × 128 pick 128 × 128, the only one reaching 64; 16 × 16
        // and 48 × 48 pick 48 × 48. Of two equal records, the earlier one is kept.
        if (!best || better(candidate, *best)) best = candidate;
        at += 2 + count;
    }
    if (!best) return std::nullopt;

    Ref<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(best->width),
                                        static_cast<int>(best->height)));
    if (!image) return std::nullopt;
    guchar* pixels = gdk_pixbuf_get_pixels(image.get());
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    for (std::uint32_t y = 0; y < best->height; ++y) {
        guchar* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (std::uint32_t x = 0; x < best->width; ++x) {
            // Alpha sits in the top byte of each word; the bytes are written out as R, G, B, A,
            // with rows stepped by the rowstride.
            const std::uint32_t argb = data[best->offset + std::size_t{y} * best->width + x];
            row[4 * x + 0] = static_cast<guchar>(argb >> 16);
            row[4 * x + 1] = static_cast<guchar>(argb >> 8);
            row[4 * x + 2] = static_cast<guchar>(argb);
            row[4 * x + 3] = static_cast<guchar>(argb >> 24);
        }
    }
    return png(image.get());
}

}  // namespace Kovra
