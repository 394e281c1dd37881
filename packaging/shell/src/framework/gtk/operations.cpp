/*
 * Builds the single table of framework operations that the bridge looks keys up in, and the
 * argument helpers operations share. The table is filled once, on the first call, from each
 * module's adder in a fixed order. Because it is built with emplace, a key added twice keeps its
 * first operation. The helpers throw OperationError with the call key and the argument name, which
 * the bridge returns to the page.
 */
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {

const OperationTable& operation_table() {
    static const OperationTable table = [] {
        OperationTable t;
        add_app_operations(t);
        add_path_operations(t);
        add_window_operations(t);
        add_webview_operations(t);
        add_clipboard_operations(t);
        add_dialog_operations(t);
        add_opener_operations(t);
        return t;
    }();
    return table;
}

// Non-object arguments, a missing key and a non-string value all throw. An empty string is
// returned as is.
std::string string_arg(const OperationCall& call, const char* name) {
    if (call.args.is_object()) {
        auto it = call.args.find(name);
        if (it != call.args.end() && it->is_string()) return it->get<std::string>();
    }
    throw OperationError(call.key + ": the argument " + name + " must be a string");
}

bool bool_arg(const OperationCall& call, const char* name) {
    if (call.args.is_object()) {
        auto it = call.args.find(name);
        if (it != call.args.end() && it->is_boolean()) return it->get<bool>();
    }
    throw OperationError(call.key + ": the argument " + name + " must be true or false");
}

// The "label" argument is optional. When present it must be a string equal to the caller's own
// label, so a page cannot act on another window. A view that is gone or not inside a top-level
// window throws.
GtkWindow* calling_window(const OperationCall& call) {
    if (call.args.is_object()) {
        auto it = call.args.find("label");
        if (it != call.args.end() && (!it->is_string() || it->get<std::string>() != call.label))
            throw OperationError(call.key + ": a page controls only its own window");
    }
    GtkWidget* top = call.view ? gtk_widget_get_toplevel(GTK_WIDGET(call.view)) : nullptr;
    if (!top || !gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top))
        throw OperationError(call.key + ": the window is gone");
    return GTK_WINDOW(top);
}

}  // namespace tw::fw::gtk
