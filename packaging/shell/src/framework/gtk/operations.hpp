// Framework operations that a page reaches through the bridge, once the
// access check has admitted the call.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/access.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/page_reply.hpp"

namespace tw::fw::gtk {

struct OperationCall {
    std::string key;
    WebKitWebView* view;  // valid while the operation runs synchronously
    std::string label;    // the calling window's label
    nlohmann::ordered_json args;
    std::vector<const CallScope*> scopes;  // of the grants that admitted the call
    std::shared_ptr<BridgeHost> host;
    std::shared_ptr<PageReply> reply;
};

// An operation answers through call.reply, at once or later.
using Operation = void (*)(OperationCall& call);
using OperationTable = std::map<std::string_view, Operation>;

void add_app_operations(OperationTable& table);
void add_path_operations(OperationTable& table);
void add_window_operations(OperationTable& table);
void add_webview_operations(OperationTable& table);
void add_clipboard_operations(OperationTable& table);
void add_dialog_operations(OperationTable& table);
void add_opener_operations(OperationTable& table);

// Every operation this platform serves; keys missing here are answered as
// not supported.
const OperationTable& operation_table();

// Raised by an operation for bad arguments or a missing window; the bridge
// turns it into the page's error.
struct OperationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Argument helpers: throw OperationError naming the argument.
std::string string_arg(const OperationCall& call, const char* name);
bool bool_arg(const OperationCall& call, const char* name);

// Answers with a JSON value; invalid UTF-8 in texts is replaced, never thrown.
inline void reply_with(const OperationCall& call, const nlohmann::ordered_json& value) {
    call.reply->resolve(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The calling view's top-level window; throws when it has none.
GtkWindow* calling_window(const OperationCall& call);

}  // namespace tw::fw::gtk
