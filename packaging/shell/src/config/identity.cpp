/*
 * Keeps the product's name, version and identifier, and builds the framework's identity and
 * configuration records from them.
 */
#include "config/identity.hpp"

#include <stdexcept>

namespace tw::config {

namespace {
constexpr const char* PRODUCT_NAME = "Tarnwick";
constexpr const char* VERSION = "1.0.0";
constexpr const char* IDENTIFIER = "app.tarnwick.workspace";
}  // namespace

fw::AppIdentity app_identity() {
    // The version is parsed on every call.
    auto version = fw::parse_semver(VERSION);
    if (!version) throw std::runtime_error("invalid version text");
    return fw::AppIdentity{
        PRODUCT_NAME,
        *version,
        "",
        "Tarnwick desktop shell \u2014 a native window over the local workspace server",
        "tarnwick-shell",
    };
}

fw::AppConfig app_config() {
    // These two names must equal the identifiers that access_rule_sets gives its sets.
    return fw::AppConfig{PRODUCT_NAME, VERSION, IDENTIFIER, "dist", true, {"local", "remote-window"}};
}

}  // namespace tw::config
