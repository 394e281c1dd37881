// The clipboard module: plain text on the desktop clipboard.
#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

// Takes ownership of the heap reply pointer and frees it on return. It answers with a JSON string,
// or null when the clipboard holds no text.
void text_arrived(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<PageReply>> reply(static_cast<std::shared_ptr<PageReply>*>(data));
    const nlohmann::ordered_json value = text ? nlohmann::ordered_json(text) : nlohmann::ordered_json(nullptr);
    (*reply)->resolve(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void clipboard_read_text(OperationCall& call) {
    // A heap copy of the reply keeps it alive until GTK delivers the text asynchronously.
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text_arrived,
                               new std::shared_ptr<PageReply>(call.reply));
}

// A missing or non-string "text" throws before the clipboard is touched. The text is passed with
// its length, and the call answers null at once.
void clipboard_write_text(OperationCall& call) {
    const std::string text = string_arg(call, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    reply_with(call, nullptr);
}

}  // namespace

void add_clipboard_operations(OperationTable& table) {
    table.emplace(op::clipboard_read_text, clipboard_read_text);
    table.emplace(op::clipboard_write_text, clipboard_write_text);
}

}  // namespace tw::fw::gtk
