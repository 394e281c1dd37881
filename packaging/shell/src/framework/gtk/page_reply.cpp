/*
 * Wraps a WebKit script-message reply so it can be answered once from any thread. The constructor
 * takes references on the reply and the JS context. finish hands them, with the result, to a heap
 * Answer that deliver uses on the main loop to return a string value or an error message before
 * releasing both references. drop_answer frees the Answer, and the destructor rejects a reply left
 * unanswered.
 */
#include "framework/gtk/page_reply.hpp"

namespace tw::fw::gtk {
namespace {

struct Answer {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool ok;
    std::string text;
};

gboolean deliver(gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->ok) {
        JSCValue* value = jsc_value_new_string(answer->context, answer->text.c_str());
        webkit_script_message_reply_return_value(answer->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(answer->reply, answer->text.c_str());
    }
    webkit_script_message_reply_unref(answer->reply);
    g_object_unref(answer->context);
    return G_SOURCE_REMOVE;
}

void drop_answer(gpointer data) { delete static_cast<Answer*>(data); }

}  // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() { finish(false, "the call was dropped without an answer"); }

void PageReply::resolve(std::string json) { finish(true, std::move(json)); }

void PageReply::reject(std::string message) { finish(false, std::move(message)); }

void PageReply::finish(bool ok, std::string text) {
    // exchange lets only the first caller through; a later resolve, reject or the destructor's
    // rejection does nothing.
    if (answered_.exchange(true)) return;
    // Runs at once on the main thread, and is queued to it from any other.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver,
                               new Answer{reply_, context_, ok, std::move(text)}, drop_answer);
}

}  // namespace tw::fw::gtk
