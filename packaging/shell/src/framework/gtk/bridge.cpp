/*
 * Connects each web view to native code and answers the calls its pages make. attach_bridge
 * registers a reply-capable message handler in an isolated script world, gives the view a heap
 * ViewBinding, and injects the page scripts and the relay. Each page message reaches on_message
 * and is parsed into a name, arguments and the caller's address. It is then routed: a name without
 * ':' goes to the application's command handler, and a name with ':' goes through the access check
 * into the framework operation table. Every route answers through one shared PageReply, either at
 * once or later from an asynchronous operation.
 */
#include "framework/gtk/bridge.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "framework/access.hpp"
#include "framework/gtk/operations.hpp"
#include "framework/gtk/page_reply.hpp"
#include "framework/page_scripts.hpp"

namespace tw::fw::gtk {
namespace {

using Json = nlohmann::ordered_json;

// One per attached view. The signal connection owns it and forget_binding deletes it when the
// connection goes.
struct ViewBinding {
    WebKitWebView* view;  // weak: cleared when the view goes
    std::string label;
    std::shared_ptr<BridgeHost> host;
    // The origin decision for the last calling address: a page polls from one
    // address, so most calls skip parsing it again.
    std::string checked_href;
    bool checked_own = false;
};

// The origin test is recomputed only when the address changes. Repeated calls from one page
// address parse it once; a call from another address replaces the cached pair.
bool from_own_origin(ViewBinding& binding, const std::string& href) {
    if (binding.checked_href != href) {
        binding.checked_own = is_own_origin(href, OWN_SCHEME, OWN_HOST);
        binding.checked_href = href;
    }
    return binding.checked_own;
}

struct Message {
    std::string name;
    Json args;
    std::string href;  // the calling document's own address, read by the relay
};

std::string access_error(const std::string& name) { return name + " not allowed by the access rules"; }

// A non-string value, text that is not a JSON object, a missing or non-string name or href, and an
// empty name all give nothing. Parsing runs without exceptions, so invalid JSON yields a
// non-object and is refused. A missing args becomes an empty object; args that are present may be
// of any JSON type.
std::optional<Message> parse_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    gchar* raw = jsc_value_to_string(value);
    const Json parsed = Json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!parsed.is_object()) return std::nullopt;
    auto name = parsed.find("name");
    auto href = parsed.find("href");
    if (name == parsed.end() || !name->is_string() || href == parsed.end() || !href->is_string())
        return std::nullopt;
    auto args = parsed.find("args");
    Message out{name->get<std::string>(), args == parsed.end() ? Json::object() : *args,
                href->get<std::string>()};
    if (out.name.empty()) return std::nullopt;
    return out;
}

// Areas not listed here give nothing, and calls in them are not gated by the module list.
std::optional<Module> module_of_area(std::string_view area) {
    if (area == "clipboard") return Module::Clipboard;
    if (area == "dialog") return Module::Dialog;
    if (area == "opener") return Module::Opener;
    return std::nullopt;
}

bool module_enabled(const BridgeHost& host, Module module) {
    return std::find(host.modules.begin(), host.modules.end(), module) != host.modules.end();
}

// An own-origin call skips the access table. Any other call needs a context and a grant, and
// without one it is refused before the handler sees it.
void run_page_command(ViewBinding& binding, Message& message, const std::shared_ptr<PageReply>& reply) {
    const BridgeHost& host = *binding.host;
    // The application's own pages reach its commands directly; any other page
    // is checked like a framework call, and the table names no command.
    if (!from_own_origin(binding, message.href)) {
        const CallSite site{binding.label, binding.label, message.href};
        if (!host.context ||
            !check_call(host.context->access, message.name, site, OWN_SCHEME, OWN_HOST).admitted)
            return reply->reject(access_error(message.name));
    }
    // Most commands come without arguments: no need to encode them again.
    const bool no_args = message.args.is_object() && message.args.empty();
    PageCall call{message.name,
                  no_args ? "{}" : message.args.dump(-1, ' ', false, Json::error_handler_t::replace),
                  binding.label,
                  message.href,
                  host.handle,
                  [reply](const std::string& json) { reply->resolve(json); },
                  [reply](const std::string& error) { reply->reject(error); }};
    // A handler that returns true takes over the answer through the resolve and reject callbacks.
    // These hold the shared reply, so it can answer after this call returns. A missing handler or
    // a false return means "not found".
    const bool handled = host.command_handler && host.command_handler(call);
    if (!handled) reply->reject("command " + message.name + " not found");
}

// The checks run in a fixed order: a context exists, the access check admits the call, the module
// is enabled, the platform has the operation, and the view still exists. Only a call that passes
// all of them reaches the operation.
void run_framework_operation(const ViewBinding& binding, Message& message,
                             const std::shared_ptr<PageReply>& reply) {
    const auto& host = binding.host;
    const CallSite site{binding.label, binding.label, message.href};
    // No context means no table: nothing is admitted.
    if (!host->context) return reply->reject(access_error(message.name));
    AccessDecision decision = check_call(host->context->access, message.name, site, OWN_SCHEME, OWN_HOST);
    if (!decision.admitted) return reply->reject(access_error(message.name));

    // The area is the text before the first ':'; a name "dialog:x" gives "dialog".
    const auto area = std::string_view(message.name).substr(0, message.name.find(':'));
    if (auto module = module_of_area(area); module && !module_enabled(*host, *module))
        return reply->reject("the " + std::string(area) + " module is not enabled");
    const auto& table = operation_table();
    auto operation = table.find(message.name);
    if (operation == table.end()) return reply->reject(message.name + " is not supported on this platform");
    // The weak pointer was cleared when the view was destroyed, so a call arriving after that is
    // refused here.
    if (!binding.view) return reply->reject(message.name + ": the window is gone");

    // The arguments and scopes are moved, since neither the message nor the decision is used
    // afterwards.
    OperationCall call{message.name,  binding.view,       binding.label, std::move(message.args),
                       std::move(decision.scopes), host, reply};
    // Only OperationError is turned into the operation's error here. Any other exception reaches
    // on_message and is answered as a bridge failure.
    try {
        operation->second(call);
    } catch (const OperationError& error) {
        reply->reject(error.what());
    }
}

// TRUE tells WebKit that this handler takes the reply. Every path below answers through the shared
// PageReply, which wraps the raw reply and the value's script context.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                    gpointer data) {
    auto& binding = *static_cast<ViewBinding*>(data);
    auto reply = std::make_shared<PageReply>(raw_reply, jsc_value_get_context(value));
    try {
        auto message = parse_message(value);
        if (!message) {
            reply->reject("malformed bridge message");
        } else if (message->name.find(':') == std::string::npos) {
            run_page_command(binding, *message, reply);
        } else {
            run_framework_operation(binding, *message, reply);
        }
    } catch (const std::exception& error) {
        reply->reject(std::string("bridge failure: ") + error.what());
    } catch (...) {
        reply->reject("bridge failure");
    }
    return TRUE;
}

// The destroy notify of the message signal connection. It removes the weak pointer only while the
// view still exists, since a destroyed view has already cleared it, and then frees the binding.
void forget_binding(gpointer data, GClosure*) {
    auto* binding = static_cast<ViewBinding*>(data);
    if (binding->view) g_object_remove_weak_pointer(G_OBJECT(binding->view), reinterpret_cast<gpointer*>(&binding->view));
    delete binding;
}

// A null world puts the script in the page's own world; a name puts it in that isolated world.
// Scripts go to the top frame only, at document start. The local reference is dropped once the
// manager has the script.
void add_script(WebKitUserContentManager* manager, std::string_view source, const char* world) {
    const std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Frames never get the page API: only the top document talks to native.
void add_page_api(WebKitUserContentManager* manager, const std::string& label, const BridgeHost& host) {
    // The label is JSON-encoded so that quotes in it cannot break the script. defineProperty with
    // only a value makes the property read-only and non-configurable.
    add_script(manager,
               "Object.defineProperty(window, '__TW_WINDOW_LABEL__', {value: " + Json(label).dump() + "});",
               nullptr);
    // The context's scripts are used only when there are exactly four: the base first, then
    // clipboard, dialog and opener in the order of the modules array below. Any other count falls
    // back to the built-in set.
    const auto scripts = host.context && host.context->page_scripts.size() == 4 ? host.context->page_scripts
                                                                                 : page_scripts();
    const Module modules[] = {Module::Clipboard, Module::Dialog, Module::Opener};
    add_script(manager, scripts[0], nullptr);
    for (std::size_t i = 0; i < 3; ++i)
        if (module_enabled(host, modules[i])) add_script(manager, scripts[i + 1], nullptr);
}

}  // namespace

void attach_bridge(WebKitWebView* view, const std::string& window_label, std::shared_ptr<BridgeHost> host) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    // A second bridge on the same content manager would answer every call twice.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_HANDLER,
                                                                                BRIDGE_WORLD)) {
        g_critical("the page bridge is already attached to this view");
        return;
    }
    // The binding is created only once registration succeeded, so a refused second attach leaves
    // no binding behind.
    auto* binding = new ViewBinding{view, window_label, host, {}, false};
    // The weak pointer sets binding->view to null when the view is finalized, which the operation
    // path checks.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&binding->view));
    const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), binding, forget_binding,
                          GConnectFlags(0));

    // The global page API is added when there is no context or when the config asks for it. The
    // relay in the isolated world is always added.
    if (!host->context || host->context->config.global_page_api) add_page_api(manager, window_label, *host);
    add_script(manager, bridge_relay_script(), BRIDGE_WORLD);
}

}  // namespace tw::fw::gtk
