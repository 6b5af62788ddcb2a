/*
 * Renders a SetupController in GTK. The constructor builds a header, a tinted group with the two
 * permission rows and the login switch, a note and the two buttons; it then draws the controller's
 * current state, points onChange at a redraw and calls shown(). Widgets keeps the widgets that
 * draw() updates and each row's granted flag. It sits behind a unique_ptr so the addresses given
 * to signal handlers stay fixed. Button and switch handlers reach the controller through weak
 * pointers. close() and the destructor go through takeDown(), a close by the user through
 * destroyed(). Both end in ended(), which detaches from the controller and, except from the
 * destructor, runs onClosed once.
 */
#include "ui/linux/GtkSetupWindow.h"

#include "ui/linux/GtkSupport.h"

#include <gtk/gtk.h>

#include <cmath>

namespace Kovra {

// Raw pointers into the window's widget tree, owned by GTK and usable only while the window
// exists.
struct GtkSetupWindow::Widgets {
    struct Row {
        GtkWidget* mark = nullptr;     // check mark or empty circle
        GtkWidget* answer = nullptr;   // stack: "Verildi" or the request button
        // Set by draw() and read by drawMark() when the mark is repainted.
        bool granted = false;
    };
    Row screen;
    Row accessibility;
    GtkWidget* loginSwitch = nullptr;
    GtkWidget* pairButton = nullptr;
    GtkWidget* doneButton = nullptr;
    // Set while the switch is moved to the controller's state, so that it is not taken as the
    // user's flip.
    bool syncingSwitch = false;
};

namespace {

// Font sizes in pixels (points on the other desktop); 0 keeps the theme's body font.
constexpr double titleSize = 17;
constexpr double calloutSize = 12;
constexpr double footnoteSize = 10;

// Tints the group with the text colour at 6% opacity, so it follows light and dark themes.
constexpr const char* css =
    ".kovra-group { background-color: alpha(currentColor, 0.06); border-radius: 12px; }";

// Filled green circle with a white tick when granted; otherwise a grey ring.
gboolean drawMark(GtkWidget* area, cairo_t* cr, gpointer data) {
    const auto& row = *static_cast<const GtkSetupWindow::Widgets::Row*>(data);
    // Draws in the square of the smaller side: for a 24 × 24 mark, c is 12, the disc radius 11 and
    // the tick 2.4 wide, with its points given as fractions of the size.
    double size = std::min(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
    double c = size / 2;
    if (row.granted) {
        cairo_set_source_rgb(cr, 0.20, 0.70, 0.30);
        cairo_arc(cr, c, c, c - 1, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, size * 0.1);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_move_to(cr, size * 0.28, size * 0.52);
        cairo_line_to(cr, size * 0.44, size * 0.67);
        cairo_line_to(cr, size * 0.72, size * 0.36);
        cairo_stroke(cr);
    } else {
        // A radius of c - 1.5 keeps the 1.5-wide ring inside the area.
        cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, 0.8);
        cairo_set_line_width(cr, 1.5);
        cairo_arc(cr, c, c, c - 1.5, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    return TRUE;
}

GtkWidget* styledLabel(const char* text, double points, PangoWeight weight, bool secondary) {
    GtkWidget* widget = gtk_label_new(text);
    PangoAttrList* attributes = pango_attr_list_new();
    // Zero keeps the theme's size; otherwise the size is absolute in Pango units, e.g. 17 ×
    // PANGO_SCALE for the title.
    if (points > 0) pango_attr_list_insert(attributes, pango_attr_size_new_absolute(static_cast<int>(points * PANGO_SCALE)));
    if (weight != PANGO_WEIGHT_NORMAL) pango_attr_list_insert(attributes, pango_attr_weight_new(weight));
    gtk_label_set_attributes(GTK_LABEL(widget), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    // One character of natural width with hexpand makes the label wrap at the width it is given
    // rather than widen the window.
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
    gtk_widget_set_hexpand(widget, TRUE);
    if (secondary) gtk_style_context_add_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_DIM_LABEL);
    return widget;
}

GtkWidget* titledColumn(const char* title, const char* detail) {
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_pack_start(GTK_BOX(column), styledLabel(title, 0, PANGO_WEIGHT_MEDIUM, false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), styledLabel(detail, calloutSize, PANGO_WEIGHT_NORMAL, true), FALSE, FALSE, 0);
    gtk_widget_set_hexpand(column, TRUE);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    return column;
}

// Runs a controller action without keeping the window's widgets alive across it: the action may
// close the window.
template <void (SetupController::*action)()>
void onClicked(GtkButton*, gpointer data) {
    // The controller is locked only for the call; if it is gone, the click does nothing.
    auto* window = static_cast<std::weak_ptr<SetupController>*>(data);
    if (auto controller = window->lock()) ((*controller).*action)();
}

template <void (SetupController::*action)()>
void connectAction(GtkWidget* button, const std::shared_ptr<SetupController>& controller) {
    // The weak pointer lives on the heap for as long as the handler does and is deleted by the
    // destroy notifier when the handler goes with the button.
    g_signal_connect_data(button, "clicked", G_CALLBACK(onClicked<action>),
                          new std::weak_ptr<SetupController>(controller),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<SetupController>*>(data); },
                          GConnectFlags(0));
}

template <void (SetupController::*request)()>
GtkWidget* permissionRow(GtkSetupWindow::Widgets::Row& row, const char* title, const char* detail,
                         const std::shared_ptr<SetupController>& controller) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    g_object_set(box, "margin-top", 12, "margin-bottom", 12, nullptr);
    row.mark = gtk_drawing_area_new();
    gtk_widget_set_size_request(row.mark, 24, 24);
    gtk_widget_set_valign(row.mark, GTK_ALIGN_CENTER);
    // The row passed to drawMark lives inside Widgets, so its address stays valid for the window's
    // life.
    g_signal_connect(row.mark, "draw", G_CALLBACK(drawMark), &row);
    gtk_box_pack_start(GTK_BOX(box), row.mark, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), titledColumn(title, detail), TRUE, TRUE, 0);

    row.answer = gtk_stack_new();
    gtk_widget_set_valign(row.answer, GTK_ALIGN_CENTER);
    GtkWidget* granted = gtk_label_new(SetupTexts::granted);
    gtk_style_context_add_class(gtk_widget_get_style_context(granted), GTK_STYLE_CLASS_DIM_LABEL);
    gtk_widget_set_halign(granted, GTK_ALIGN_END);
    gtk_stack_add_named(GTK_STACK(row.answer), granted, "granted");
    GtkWidget* button = gtk_button_new_with_label(SetupTexts::request);
    connectAction<request>(button, controller);
    gtk_stack_add_named(GTK_STACK(row.answer), button, "request");
    // The stack is not homogeneous: it takes the size of the child shown, the label or the button.
    gtk_stack_set_homogeneous(GTK_STACK(row.answer), FALSE);
    gtk_box_pack_end(GTK_BOX(box), row.answer, FALSE, FALSE, 0);
    return box;
}

gboolean switchFlipped(GtkSwitch*, gboolean on, gpointer data) {
    auto* window = static_cast<std::pair<GtkSetupWindow::Widgets*, std::weak_ptr<SetupController>>*>(data);
    // This change was made by draw(): returning FALSE lets GTK's default handler apply it.
    if (window->first->syncingSwitch) return FALSE;
    // setLoginItem always ends in onChange, whose redraw sets the switch to the re-read state
    // inside this handler.
    if (auto controller = window->second.lock()) controller->setLoginItem(on);
    // Handled: the switch shows the controller's state, set through onChange.
    return TRUE;
}

void draw(GtkSetupWindow::Widgets& widgets, const SetupState& state) {
    // Shows the label or the button for the row and asks for the mark to be repainted with the new
    // flag.
    auto drawRow = [](GtkSetupWindow::Widgets::Row& row, bool granted) {
        row.granted = granted;
        gtk_stack_set_visible_child_name(GTK_STACK(row.answer), granted ? "granted" : "request");
        gtk_widget_queue_draw(row.mark);
    };
    drawRow(widgets.screen, state.screen);
    drawRow(widgets.accessibility, state.accessibility);
    // Both calls below can emit state-set; the flag makes switchFlipped let them through instead
    // of calling the controller again.
    widgets.syncingSwitch = true;
    gtk_switch_set_active(GTK_SWITCH(widgets.loginSwitch), state.atLogin);
    gtk_switch_set_state(GTK_SWITCH(widgets.loginSwitch), state.atLogin);
    widgets.syncingSwitch = false;
    // Both buttons follow buttonsEnabled(), which also keeps Return from activating Done while a
    // permission is missing.
    gtk_widget_set_sensitive(widgets.pairButton, state.buttonsEnabled());
    gtk_widget_set_sensitive(widgets.doneButton, state.buttonsEnabled());
}

GtkWidget* divider() { return gtk_separator_new(GTK_ORIENTATION_HORIZONTAL); }

}  // namespace

std::shared_ptr<GtkSetupWindow> GtkSetupWindow::show(std::shared_ptr<SetupController> controller,
                                                     std::function<void()> onClosed) {
    return std::make_shared<GtkSetupWindow>(Private{}, std::move(controller), std::move(onClosed));
}

GtkSetupWindow::GtkSetupWindow(Private, std::shared_ptr<SetupController> controller, std::function<void()> onClosed)
    : controller_(std::move(controller)), onClosed_(std::move(onClosed)), widgets_(std::make_unique<Widgets>()) {
    // The provider is made once per process and added to the default screen for every setup
    // window; it is never released.
    static GtkCssProvider* provider = [] {
        GtkCssProvider* made = gtk_css_provider_new();
        gtk_css_provider_load_from_data(made, css, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(made),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        return made;
    }();
    (void)provider;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, SetupTexts::windowTitle);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (!GtkSupport::iconDirectory().empty()) gtk_window_set_icon_name(window, GtkSupport::statusIconName);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    g_object_set(outer, "margin", 24, nullptr);
    // 480 - 2 × 24 = 432, so with the 24-pixel margin the content is 480 pixels wide.
    gtk_widget_set_size_request(outer, 480 - 2 * 24, -1);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    GtkWidget* logo = gtk_image_new_from_icon_name(GtkSupport::statusIconName, GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(logo), 40);
    gtk_widget_set_valign(logo, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(header), logo, FALSE, FALSE, 0);
    GtkWidget* headings = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(headings, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(headings), styledLabel(SetupTexts::title, titleSize, PANGO_WEIGHT_SEMIBOLD, false), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(headings), styledLabel(SetupTexts::subtitle, 0, PANGO_WEIGHT_NORMAL, true), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), headings, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer), header, FALSE, FALSE, 0);

    GtkWidget* group = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(group), "kovra-group");
    GtkWidget* groupContent = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set(groupContent, "margin-start", 16, "margin-end", 16, nullptr);
    gtk_box_pack_start(GTK_BOX(groupContent),
                       permissionRow<&SetupController::requestScreen>(widgets_->screen, SetupTexts::screenTitle,
                                                                      SetupTexts::screenDetail, controller_),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(groupContent), divider(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(groupContent),
                       permissionRow<&SetupController::requestAccessibility>(
                           widgets_->accessibility, SetupTexts::accessibilityTitle, SetupTexts::accessibilityDetail,
                           controller_),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(groupContent), divider(), FALSE, FALSE, 0);
    GtkWidget* loginRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    g_object_set(loginRow, "margin-top", 12, "margin-bottom", 12, nullptr);
    gtk_box_pack_start(GTK_BOX(loginRow), titledColumn(SetupTexts::loginTitle, SetupTexts::loginDetail), TRUE, TRUE,
                       0);
    widgets_->loginSwitch = gtk_switch_new();
    gtk_widget_set_valign(widgets_->loginSwitch, GTK_ALIGN_CENTER);
    // The pair's Widgets pointer stays valid while the switch exists, since the window is
    // destroyed before widgets_ goes; the heap pair is deleted by the destroy notifier.
    g_signal_connect_data(
        widgets_->loginSwitch, "state-set", G_CALLBACK(switchFlipped),
        new std::pair<Widgets*, std::weak_ptr<SetupController>>(widgets_.get(), controller_),
        [](gpointer data, GClosure*) { delete static_cast<std::pair<Widgets*, std::weak_ptr<SetupController>>*>(data); },
        GConnectFlags(0));
    gtk_box_pack_end(GTK_BOX(loginRow), widgets_->loginSwitch, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(groupContent), loginRow, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(group), groupContent, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), group, FALSE, FALSE, 0);

    GtkWidget* note = styledLabel(SetupTexts::note, footnoteSize, PANGO_WEIGHT_NORMAL, true);
    gtk_box_pack_start(GTK_BOX(outer), note, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    widgets_->pairButton = gtk_button_new_with_label(SetupTexts::pairButton);
    connectAction<&SetupController::pair>(widgets_->pairButton, controller_);
    gtk_box_pack_start(GTK_BOX(buttons), widgets_->pairButton, FALSE, FALSE, 0);
    widgets_->doneButton = gtk_button_new_with_label(SetupTexts::doneButton);
    gtk_style_context_add_class(gtk_widget_get_style_context(widgets_->doneButton), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    connectAction<&SetupController::done>(widgets_->doneButton, controller_);
    gtk_box_pack_end(GTK_BOX(buttons), widgets_->doneButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), buttons, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(window_), outer);
    // Return activates the default widget only while it is sensitive.
    gtk_widget_set_can_default(widgets_->doneButton, TRUE);
    gtk_window_set_default(window, widgets_->doneButton);

    // Drawn once from the controller's current state before shown() re-reads it; later changes
    // arrive through onChange.
    draw(*widgets_, controller_->state());
    Widgets* widgets = widgets_.get();
    // Captures the raw Widgets pointer; ended() clears onChange before widgets_ can go away.
    controller_->onChange = [widgets](const SetupState& state) { draw(*widgets, state); };
    g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);
    gtk_widget_show_all(window_);
    // Called after show_all, so the states are read once the content is on screen.
    controller_->shown();
    GtkSupport::bringToFront(window);
}

// The destructor takes the window down without running onClosed.
GtkSetupWindow::~GtkSetupWindow() { takeDown(false); }

void GtkSetupWindow::present() {
    if (window_) GtkSupport::bringToFront(GTK_WINDOW(window_));
}

void GtkSetupWindow::close() { takeDown(true); }

void GtkSetupWindow::takeDown(bool tellClosed) {
    GtkWidget* window = window_;
    if (!window) return;
    // Disconnecting first keeps destroyed() from running ended() a second time.
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
    ended(tellClosed);
}

void GtkSetupWindow::ended(bool tellClosed) {
    window_ = nullptr;
    // onChange is cleared before hidden() so no later change draws into destroyed widgets.
    controller_->onChange = nullptr;
    controller_->hidden();
    // onClosed is moved out and cleared, so it runs at most once.
    auto onClosed = std::move(onClosed_);
    onClosed_ = nullptr;
    // Last: the owner may drop this window from inside.
    if (tellClosed && onClosed) onClosed();
}

void GtkSetupWindow::destroyed(GtkWidget*, void* data) {
    auto* self = static_cast<GtkSetupWindow*>(data);
    // A null window_ means this window has already ended.
    if (self->window_) self->ended(true);
}

}  // namespace Kovra
