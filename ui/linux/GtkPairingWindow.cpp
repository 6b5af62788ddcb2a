/*
 * Builds the pairing window's widgets in the constructor: heading, a drawing area painting the
 * object's own copy of the QR code, explanation and countdown, in a column centred inside a
 * fixed-size area. The window comes down in one of two ways. close(), also run by the destructor,
 * clears window_ and disconnects its handlers before destroying it, so onClosedByUser never runs.
 * A close by the user reaches destroyed(), which clears the widget pointers and runs
 * onClosedByUser once.
 */
#include "ui/linux/GtkPairingWindow.h"

#include "ui/linux/GtkSupport.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Kovra {
namespace {

// Sizes in GTK's logical pixels, which stand for points here (also in font sizes).
constexpr int qrViewSize = 260;
constexpr int contentWidth = 360;
constexpr int contentHeight = 460;

// Light background over the whole view, then the dark modules at a whole number of pixels each
// (sharp edges for cameras), the symbol and its quiet zone centred.
gboolean drawQr(GtkWidget* area, cairo_t* cr, gpointer data) {
    const QrCode& qr = *static_cast<const QrCode*>(data);
    int width = gtk_widget_get_allocated_width(area);
    int height = gtk_widget_get_allocated_height(area);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // An empty code leaves only the white background.
    if (qr.size <= 0) return TRUE;
    // The quiet zone counts on both sides when fitting, but is drawn only as the white margin left
    // around the symbol.
    int modules = qr.size + 2 * QrCode::quietZoneModules;
    // The symbol is drawn at pixelsPerModule and scaled down to fit, never up past it.
    int module = std::max(1, std::min({QrCode::pixelsPerModule, width / modules, height / modules}));
    // This centres the symbol alone: a 25-module symbol at 7 pixels gives left = (260 - 175) / 2 =
    // 42.
    int left = (width - module * qr.size) / 2;
    int top = (height - module * qr.size) / 2;
    // Antialiasing is off, so each module's edges land on whole pixels.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int y = 0; y < qr.size; ++y) {
        for (int x = 0; x < qr.size; ++x) {
            // All dark modules go into one path, filled once after the loops.
            if (qr.isDark(x, y)) cairo_rectangle(cr, left + x * module, top + y * module, module, module);
        }
    }
    cairo_fill(cr);
    return TRUE;
}

// Gives up the caller's reference to attributes, so each call needs a list of its own.
GtkWidget* label(const std::string& text, PangoAttrList* attributes) {
    GtkWidget* widget = gtk_label_new(GtkSupport::validUtf8(text).c_str());
    gtk_label_set_attributes(GTK_LABEL(widget), attributes);
    pango_attr_list_unref(attributes);
    return widget;
}

}  // namespace

std::shared_ptr<GtkPairingWindow> GtkPairingWindow::show(const PairingViewContent& content,
                                                         PairingViewClosed onClosedByUser) {
    return std::make_shared<GtkPairingWindow>(Private{}, content, std::move(onClosedByUser));
}

GtkPairingWindow::GtkPairingWindow(Private, const PairingViewContent& content, PairingViewClosed onClosedByUser)
    : onClosedByUser_(std::move(onClosedByUser)), qr_(content.qr) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, GtkSupport::validUtf8(content.title).c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    const std::string& icons = GtkSupport::iconDirectory();
    // The icon name is set only when an icon directory exists.
    if (!icons.empty()) gtk_window_set_icon_name(window, GtkSupport::statusIconName);

    // The content area is fixed; the stack sits centred in it.
    GtkWidget* area = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(area, contentWidth, contentHeight);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    g_object_set(column, "margin", 24, nullptr);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(area), column, TRUE, TRUE, 0);

    PangoAttrList* headingStyle = pango_attr_list_new();
    pango_attr_list_insert(headingStyle, pango_attr_size_new_absolute(17 * PANGO_SCALE));
    pango_attr_list_insert(headingStyle, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    GtkWidget* heading = label(content.heading, headingStyle);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);
    // One character of natural width plus the size request below makes the heading wrap at 312 =
    // 360 - 2 × 24 pixels, the area less the column's margins, rather than widen the window.
    gtk_label_set_max_width_chars(GTK_LABEL(heading), 1);
    gtk_widget_set_size_request(heading, contentWidth - 2 * 24, -1);
    gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);

    GtkWidget* qrView = gtk_drawing_area_new();
    gtk_widget_set_size_request(qrView, qrViewSize, qrViewSize);
    gtk_widget_set_halign(qrView, GTK_ALIGN_CENTER);
    g_signal_connect(qrView, "draw", G_CALLBACK(drawQr), &qr_);
    gtk_box_pack_start(GTK_BOX(column), qrView, FALSE, FALSE, 0);

    GtkWidget* explanation = label(content.explanation, pango_attr_list_new());
    gtk_label_set_line_wrap(GTK_LABEL(explanation), TRUE);
    gtk_label_set_justify(GTK_LABEL(explanation), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(explanation), 1);
    // The explanation wraps at 300 pixels, narrower than the heading.
    gtk_widget_set_size_request(explanation, 300, -1);
    gtk_widget_set_halign(explanation, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(explanation), GTK_STYLE_CLASS_DIM_LABEL);
    gtk_box_pack_start(GTK_BOX(column), explanation, FALSE, FALSE, 0);

    // Tabular digits keep the label from jittering as the seconds change.
    PangoAttrList* countdownStyle = pango_attr_list_new();
    pango_attr_list_insert(countdownStyle, pango_attr_size_new_absolute(12 * PANGO_SCALE));
    pango_attr_list_insert(countdownStyle, pango_attr_font_features_new("tnum 1"));
    countdown_ = label("", countdownStyle);
    gtk_style_context_add_class(gtk_widget_get_style_context(countdown_), GTK_STYLE_CLASS_DIM_LABEL);
    gtk_widget_set_opacity(countdown_, 0.7);
    gtk_box_pack_start(GTK_BOX(column), countdown_, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(window_), area);
    // Connected with this as data, which close() uses to disconnect it.
    g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);
    gtk_widget_show_all(window_);
    GtkSupport::bringToFront(window);
}

// Dropping the last handle takes the window down without running onClosedByUser.
GtkPairingWindow::~GtkPairingWindow() { close(); }

void GtkPairingWindow::setCountdown(const std::string& text) {
    // countdown_ is null once the window is gone, so late updates do nothing.
    if (countdown_) gtk_label_set_text(GTK_LABEL(countdown_), GtkSupport::validUtf8(text).c_str());
}

void GtkPairingWindow::close() {
    GtkWidget* window = window_;
    if (!window) return;
    // Cleared first: the destroy handler below then knows this is not the user's close.
    window_ = nullptr;
    countdown_ = nullptr;
    // With the handler gone, destroyed() does not run for this destroy.
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
}

void GtkPairingWindow::destroyed(GtkWidget*, void* data) {
    auto* self = static_cast<GtkPairingWindow*>(data);
    // A window already taken down is not reported again.
    if (!self->window_) return;
    self->window_ = nullptr;
    self->countdown_ = nullptr;
    // The callback is moved out and cleared before the call, so it runs at most once.
    auto callback = std::move(self->onClosedByUser_);
    self->onClosedByUser_ = nullptr;
    if (callback) callback(*self);
}

}  // namespace Kovra
