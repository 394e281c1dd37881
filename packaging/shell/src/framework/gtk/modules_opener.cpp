// The URL-opener module: addresses the call's scopes admit go to the
// desktop's default handler through GIO, never through a shell.
#include <gio/gio.h>

#include "framework/access.hpp"
#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

// Takes ownership of the heap callback and frees it on return. A failure passes GIO's message, or
// a fixed text when there is no error object, and the error is then freed.
void launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
        static_cast<std::function<void(std::optional<std::string>)>*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        (*done)(std::nullopt);
    } else {
        (*done)(std::string(error ? error->message : "the address could not be opened"));
        g_clear_error(&error);
    }
}

// The callback is moved to the heap, where launched takes it back. No cancellable and no launch
// context are given.
void launch_with_gio(const std::string& url, std::function<void(std::optional<std::string>)> done) {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr, launched,
        new std::function<void(std::optional<std::string>)>(std::move(done)));
}

// The scope check comes before any launch. A refusal is thrown as OperationError, and the bridge
// turns it into the page's error. On success the answer is null; a failure reads "failed to open
// <url>: <reason>".
void opener_open_url(OperationCall& call) {
    const std::string url = string_arg(call, "url");
    if (!url_scope_admits(call.scopes, url))
        throw OperationError("the address " + url + " is not allowed by the opener scope");
    auto done = [reply = call.reply, url](std::optional<std::string> error) {
        if (error) reply->reject("failed to open " + url + ": " + *error);
        else reply->resolve("null");
    };
    // A host-supplied opener replaces GIO entirely when set.
    if (call.host->open_url) call.host->open_url(url, std::move(done));
    else launch_with_gio(url, std::move(done));
}

}  // namespace

void add_opener_operations(OperationTable& table) { table.emplace(op::opener_open_url, opener_open_url); }

}  // namespace tw::fw::gtk
