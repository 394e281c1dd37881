/*
 * Builds the shared record for a port and wraps three common accesses to it. Each access takes the
 * lock, and a poisoned lock turns the two writes into no-ops and the read into false.
 */
#include "shell/state.hpp"

namespace tw::shell {

SharedRef make_shared_state(std::uint16_t port) {
    Shared fresh;
    fresh.port = port;
    return std::make_shared<SharedCell>(std::move(fresh));
}

void set_status_text(const SharedRef& shared, const std::string& text) {
    auto guard = shared->lock();
    if (!guard.poisoned()) guard->phase = text;
}

void set_error_text(const SharedRef& shared, std::string text) {
    auto guard = shared->lock();
    if (!guard.poisoned()) guard->error = std::move(text);
}

bool read_ready(const SharedRef& shared) {
    auto guard = shared->lock();
    return !guard.poisoned() && guard->ready;
}

}  // namespace tw::shell
