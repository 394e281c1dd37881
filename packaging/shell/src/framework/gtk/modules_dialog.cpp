// The dialog module: the desktop's file-open dialog, answered when the user
// chooses (a path, a list of paths, or null when cancelled).
#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

using Json = nlohmann::ordered_json;

// State for one open dialog, handed to the response handler, which frees it. It holds the
// chooser's reference, which answered drops.
struct OpenDialog {
    GtkFileChooserNative* chooser;
    bool multiple;
    std::shared_ptr<PageReply> reply;
};

std::string path_of(GFile* file) {
    gchar* path = g_file_get_path(file);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

// Only an accepted response reads the files; any other response answers null. With "multiple" the
// answer is the list, possibly empty. Otherwise it is the first path, or null when there is none.
// A file with no local path contributes "".
void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    Json value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        Json paths = Json::array();
        for (GSList* item = files; item; item = item->next) paths.push_back(path_of(G_FILE(item->data)));
        g_slist_free_full(files, g_object_unref);
        if (open->multiple) value = std::move(paths);
        else if (!paths.empty()) value = paths.front();
    }
    open->reply->resolve(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    g_object_unref(open->chooser);
}

// True only for a boolean true; a string "true" or a missing key counts as false.
bool flag(const Json& options, const char* name) {
    auto it = options.find(name);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Empty for a missing or non-string option, which callers treat as "not given".
std::string text(const Json& options, const char* name) {
    auto it = options.find(name);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each object entry becomes one filter; non-object entries are skipped. An extension "png" becomes
// the pattern "*.png", and non-string extensions are skipped. A filter is added even when it has
// no name or no patterns.
void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (const auto& entry : *filters) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text(entry, "name").c_str());
        auto extensions = entry.find("extensions");
        if (extensions != entry.end() && extensions->is_array())
            for (const auto& extension : *extensions)
                if (extension.is_string())
                    gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// calling_window runs first, so a wrong label or a vanished window throws before any dialog is
// made. Non-object arguments count as no options.
void dialog_open(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    const Json options = call.args.is_object() ? call.args : Json::object();
    const bool directory = flag(options, "directory");
    const std::string title = text(options, "title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    auto* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, flag(options, "multiple"));
    // An existing directory sets the starting folder. Any other path, existing or not, is taken as
    // a file name to preselect.
    if (const auto start = text(options, "defaultPath"); !start.empty()) {
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, start.c_str());
        else gtk_file_chooser_set_filename(files, start.c_str());
    }
    add_filters(files, options);
    // The reply travels with the dialog: the page is answered only when the user responds.
    auto* open = new OpenDialog{chooser, flag(options, "multiple"), call.reply};
    g_signal_connect(chooser, "response", G_CALLBACK(answered), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void add_dialog_operations(OperationTable& table) { table.emplace(op::dialog_open, dialog_open); }

}  // namespace tw::fw::gtk
