/*
 * Supervises the running server. After one startup run, a loop checks health every two seconds and
 * starts a recovery after three misses in a row, and page-load and page-failure events run the
 * same kind of check on detached threads. A recovery takes the process-wide restart flag, so only
 * one runs at a time. It then marks the shared record stopped, sends the window to the start page,
 * and either waits for the server to answer and signs in, or starts a new server. Clocks, health
 * checks and server actions come through SupervisionIo, so tests can substitute their own.
 */
#include "shell/watchdog.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include "framework/url.hpp"
#include "shell/app_cells.hpp"
#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "shell/sign_in.hpp"
#include "shell/startup.hpp"
#include "shell/threads.hpp"

namespace tw::shell {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds WATCH_PERIOD{2000};
constexpr milliseconds RECOVERY_CHECK_PAUSE{1000};
// With the 2 s period, a server that stops answering is recovered after about 6 s: three sleeps,
// each followed by a failed check.
constexpr int FAILURES_BEFORE_RECOVERY = 3;
// A recovery waits up to 8 checks of 1 s each before it starts a new server.
constexpr int RECOVERY_CHECKS = 8;
constexpr const char* STOPPED_PHASE = "The workspace stopped \u2014 starting it again\u2026";
// Shown with the error card, whose "Try again" starts afresh; the stopped card
// alone would wait for ever.
constexpr const char* RECOVERY_FAILED =
    "The workspace could not be started again: an internal error stopped the recovery";

// Worker threads reach the window only through the handle; it may be gone.
// A navigation that fails is ignored: the recovery goes on without it.
void send_window_to_start_page(const SupervisionIo& io) {
    // Either cell is empty until it has been filled, and until then the navigation is skipped.
    const fw::AppHandle* app = io.app_handle->get();
    const std::string* start = io.start_url->get();
    if (!app || !start) return;
    try {
        if (auto window = main_window(*app)) window->app.backend().navigate(window->label, *start);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: the window could not go back to the start page: %s\n",
                     e.what());
    } catch (...) {
        std::fputs("tarnwick: the window could not go back to the start page\n", stderr);
    }
}

// Waits for the server to answer again and signs in, or starts a new one.
void bring_back(const SharedRef& shared, std::uint16_t port, const SupervisionIo& io) {
    bool answered = false;
    for (int i = 0; i < RECOVERY_CHECKS && !answered; ++i) {
        io.timing->sleep(RECOVERY_CHECK_PAUSE);
        answered = io.health_ok(port);
    }
    if (answered)
        io.sign_in(shared, port);
    else
        io.start_server(shared, port);
}

// Misses count only while the server is ready, no error is shown, and no restart or quit is under
// way. A poisoned lock stops the watch.
bool should_watch(const SharedRef& shared) {
    {
        auto guard = shared->lock();
        if (guard.poisoned() || !guard->ready) return false;
        if (!guard->error.empty()) return false;
    }
    if (RESTART_IN_PROGRESS.load()) return false;
    return !QUITTING.load();
}

void watch_once(const SharedRef& shared, std::uint16_t port, int& failures,
                const SupervisionIo& io) {
    io.timing->sleep(WATCH_PERIOD);
    if (!should_watch(shared)) {
        failures = 0;
        return;
    }
    if (io.health_ok(port)) {
        failures = 0;
        return;
    }
    // For example, three misses in a row reach 3 and start a recovery, while an answer in between
    // resets the count.
    if (++failures < FAILURES_BEFORE_RECOVERY) return;
    recover_server(shared, port, "watchdog", io);
    failures = 0;
}

}  // namespace

const SupervisionIo& real_supervision_io() {
    static const SupervisionIo io{
        &real_timing(),
        [](std::uint16_t port) { return health_ok(port); },
        [](const SharedRef& shared, std::uint16_t port) { sign_in(shared, port); },
        [](SharedRef shared, std::uint16_t port) { start_server(std::move(shared), port); },
        [] { return log_file_path(); },
        &APP_HANDLE,
        &START_URL,
    };
    return io;
}

std::optional<WebviewWindow> main_window(const fw::AppHandle& app) {
    if (!app.valid() || !app.backend().has_webview_window("main")) return std::nullopt;
    return WebviewWindow{app, "main"};
}

void run_watchdog(SharedRef for_startup, SharedRef for_watch, std::uint16_t port) {
    run_watchdog(std::move(for_startup), std::move(for_watch), port, real_supervision_io());
}

void run_watchdog(SharedRef for_startup, SharedRef for_watch, std::uint16_t port,
                  const SupervisionIo& io) {
    // start_server runs to its end on this thread, so watching begins only after the first startup
    // has finished. The loop never returns.
    io.start_server(std::move(for_startup), port);
    int failures = 0;
    for (;;) watchdog_cycle(for_watch, port, failures, io);
}

void watchdog_cycle(const SharedRef& shared, std::uint16_t port, int& failures,
                    const SupervisionIo& io) {
    // The watch lasts as long as the process: a fault ends this cycle only.
    try {
        watch_once(shared, port, failures, io);
    } catch (const std::exception& e) {
        // The count is reset so that a fault, such as one rethrown by recover_server, does not set
        // off another recovery at once.
        failures = 0;
        std::fprintf(stderr, "tarnwick: a watch cycle failed: %s\n", e.what());
    } catch (...) {
        failures = 0;
        std::fputs("tarnwick: a watch cycle failed\n", stderr);
    }
}

std::string recovery_log_line(const std::string& reason, std::uint32_t number) {
    return "[shell] the server stopped answering (" + reason + "); recovery " +
           std::to_string(number) + "\n";
}

void recover_server(SharedRef shared, std::uint16_t port, const std::string& reason) {
    recover_server(std::move(shared), port, reason, real_supervision_io());
}

void recover_server(SharedRef shared, std::uint16_t port, const std::string& reason,
                    const SupervisionIo& io) {
    if (QUITTING.load()) return;
    // The exchange lets only one caller through when the watchdog and a page check find the server
    // down together. The guard just after it releases the flag on every road out, a rethrow
    // included.
    if (RESTART_IN_PROGRESS.exchange(true)) return;
    const RestartFlagRelease release;
    // Numbers start at 1 and grow for the life of the process. For example, the third recovery
    // logs "recovery 3".
    const std::uint32_t number = RECOVERY_COUNT.fetch_add(1) + 1;
    const std::string log_path = io.log_file_path();
    append_log_line(log_path, recovery_log_line(reason, number));
    {
        auto guard = shared->lock();
        if (!guard.poisoned()) {
            // Setting ready to false also stops should_watch from counting misses during the
            // recovery, and clearing the error drops any old error card.
            guard->ready = false;
            guard->stopped = true;
            guard->restarts = number;
            guard->error.clear();
            guard->log_path = log_path;
            guard->phase = STOPPED_PHASE;
        }
    }
    // The navigation and the wait in bring_back, which can take seconds, both run after the lock
    // has been released.
    send_window_to_start_page(io);
    try {
        bring_back(shared, port, io);
    } catch (const std::exception& e) {
        // The error text lets the user start afresh. The exception still goes up to the caller,
        // such as watchdog_cycle.
        set_error_text(shared, std::string(RECOVERY_FAILED) + " (" + e.what() + ").");
        throw;
    } catch (...) {
        set_error_text(shared, std::string(RECOVERY_FAILED) + ".");
        throw;
    }
}

void start_page_load_check(SharedRef shared, std::uint16_t port) {
    spawn_detached([shared = std::move(shared), port]() mutable {
        check_after_page_load(std::move(shared), port);
    });
}

void on_local_page_load(const SharedRef& shared, std::uint16_t port, const std::string& url,
                        fw::PageLoadEvent event, const PageCheckStarter& start_check) {
    // Only finished loads of the local server's own pages start a check. The check is handed to
    // the starter because it may sleep for seconds.
    if (event != fw::PageLoadEvent::Finished) return;
    if (!fw::is_local_server_page(url, port)) return;
    start_check(shared, port);
}

void check_after_page_load(SharedRef shared, std::uint16_t port) {
    check_after_page_load(std::move(shared), port, real_supervision_io());
}

void check_after_page_load(SharedRef shared, std::uint16_t port, const SupervisionIo& io) {
    if (QUITTING.load()) return;
    if (io.health_ok(port)) return;
    recover_server(std::move(shared), port, "page load", io);
}

void start_page_failure_check(SharedRef shared, std::uint16_t port, std::string reason) {
    spawn_detached([shared = std::move(shared), port, reason = std::move(reason)]() mutable {
        check_after_page_failure(std::move(shared), port, reason);
    });
}

void on_local_page_failure(const SharedRef& shared, std::uint16_t port, const std::string& url,
                           const std::string& reason, const PageFailureCheckStarter& start_check) {
    if (!fw::is_local_server_page(url, port)) return;
    start_check(shared, port, reason);
}

std::string page_failure_text(const std::string& reason) {
    return "The workspace answers, but the window could not show its page: " + reason + ".";
}

void check_after_page_failure(SharedRef shared, std::uint16_t port, const std::string& reason) {
    check_after_page_failure(std::move(shared), port, reason, real_supervision_io());
}

void check_after_page_failure(SharedRef shared, std::uint16_t port, const std::string& reason,
                              const SupervisionIo& io) {
    if (QUITTING.load()) return;
    if (!io.health_ok(port)) {
        // A server that does not answer counts as stopped and is recovered under the same reason
        // as a page load.
        recover_server(std::move(shared), port, "page load", io);
        return;
    }
    // A restart or recovery under way brings the window back by itself.
    if (RESTART_IN_PROGRESS.load()) return;
    // Here the server answers, so the page failure itself becomes the error, and the window goes
    // back to the start page.
    set_error_text(shared, page_failure_text(reason));
    send_window_to_start_page(io);
}

}  // namespace tw::shell
