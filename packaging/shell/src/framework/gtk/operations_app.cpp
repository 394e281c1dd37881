// Application facts from the context: name, version, identifier.
#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

constexpr const char* FRAMEWORK_VERSION = "1.0.0";

// Throws when the host carries no context. The framework-version and multiple-windows answers do
// not need one.
const Context& context_of(const OperationCall& call) {
    if (!call.host->context) throw OperationError(call.key + ": no application context");
    return *call.host->context;
}

// An empty product name falls back to the identity name.
void app_name(OperationCall& call) {
    const auto& context = context_of(call);
    reply_with(call, context.config.product_name.empty() ? context.identity.name
                                                          : context.config.product_name);
}

void app_version(OperationCall& call) { reply_with(call, context_of(call).config.version); }

void app_identifier(OperationCall& call) { reply_with(call, context_of(call).config.identifier); }

// A fixed constant, the same for every application.
void app_framework_version(OperationCall& call) { reply_with(call, FRAMEWORK_VERSION); }

// Always true on this platform.
void app_supports_multiple_windows(OperationCall& call) { reply_with(call, true); }

}  // namespace

void add_app_operations(OperationTable& table) {
    table.emplace(op::app_name, app_name);
    table.emplace(op::app_version, app_version);
    table.emplace(op::app_identifier, app_identifier);
    table.emplace(op::app_framework_version, app_framework_version);
    table.emplace(op::app_supports_multiple_windows, app_supports_multiple_windows);
}

}  // namespace tw::fw::gtk
