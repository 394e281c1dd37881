// Keeping the local server answering: the 2-second watch, the check after a
// page load, and the one recovery both of them start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/handle.hpp"
#include "shell/state.hpp"
#include "shell/timing.hpp"

namespace tw::shell {

// Clocks, the server and the window cells behind seams, so the watch and the
// recovery can be walked in virtual time.
struct SupervisionIo {
    const Timing* timing;
    std::function<bool(std::uint16_t)> health_ok;
    std::function<void(const SharedRef&, std::uint16_t)> sign_in;
    std::function<void(SharedRef, std::uint16_t)> start_server;
    std::function<std::string()> log_file_path;
    const SetOnce<fw::AppHandle>* app_handle;
    const SetOnce<std::string>* start_url;
};

const SupervisionIo& real_supervision_io();

// The webview window labelled "main", as a label reachable through the handle.
struct WebviewWindow {
    fw::AppHandle app;
    std::string label;
};

std::optional<WebviewWindow> main_window(const fw::AppHandle& app);

// The watchdog thread's body: the start-up sequence, then the watch; never returns.
[[noreturn]] void run_watchdog(SharedRef for_startup, SharedRef for_watch, std::uint16_t port);
[[noreturn]] void run_watchdog(SharedRef for_startup, SharedRef for_watch, std::uint16_t port,
                               const SupervisionIo& io);

// One cycle of the watch: sleep 2 s, then check unless something says not to.
// `failures` is the count of consecutive failed checks between cycles. Never
// throws: a fault is reported on standard error and the count starts afresh.
void watchdog_cycle(const SharedRef& shared, std::uint16_t port, int& failures,
                    const SupervisionIo& io);

// One recovery on the calling thread; returns at once when quitting or when a
// restart or recovery already runs. A fault while bringing the server back
// leaves an error sentence in `shared`, releases RESTART_IN_PROGRESS and is
// passed on.
void recover_server(SharedRef shared, std::uint16_t port, const std::string& reason);
void recover_server(SharedRef shared, std::uint16_t port, const std::string& reason,
                    const SupervisionIo& io);

// The shell's own log line, with its line feed.
std::string recovery_log_line(const std::string& reason, std::uint32_t number);

using PageCheckStarter = std::function<void(SharedRef, std::uint16_t)>;

// Starts the page-load check thread.
void start_page_load_check(SharedRef shared, std::uint16_t port);

// The main window's page-load hook: a finished load of a local server page
// starts a one-off health check on its own thread.
void on_local_page_load(const SharedRef& shared, std::uint16_t port, const std::string& url,
                        fw::PageLoadEvent event,
                        const PageCheckStarter& start_check = start_page_load_check);

void check_after_page_load(SharedRef shared, std::uint16_t port);
void check_after_page_load(SharedRef shared, std::uint16_t port, const SupervisionIo& io);

using PageFailureCheckStarter = std::function<void(SharedRef, std::uint16_t, std::string)>;

// Starts the page-failure check thread.
void start_page_failure_check(SharedRef shared, std::uint16_t port, std::string reason);

// The main window's page-failure hook: a page of the local server that the
// window could not show starts a one-off check on its own thread.
void on_local_page_failure(const SharedRef& shared, std::uint16_t port, const std::string& url,
                           const std::string& reason,
                           const PageFailureCheckStarter& start_check = start_page_failure_check);

// A server that does not answer is recovered. One that answers but whose page
// cannot be shown sends the window back to the start page, with the reason as
// the error that its "Try again" clears.
void check_after_page_failure(SharedRef shared, std::uint16_t port, const std::string& reason);
void check_after_page_failure(SharedRef shared, std::uint16_t port, const std::string& reason,
                              const SupervisionIo& io);

// The error text for a page that the window could not show.
std::string page_failure_text(const std::string& reason);

}  // namespace tw::shell
