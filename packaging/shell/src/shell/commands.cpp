/*
 * Answers the page's shell commands: dispatch_command_with routes "status", "restart" and
 * "show_log" and reports any other name as unhandled. status_reply_json copies the shared record
 * under its lock and serialises it, reusing the last text on each thread. restart marks the record
 * as restarting and starts the server on a detached thread, guarded by RESTART_IN_PROGRESS.
 * show_log reveals the log file through the desktop's file manager or its folder, and server start
 * and log showing go through a CommandIo.
 */
#include "shell/commands.hpp"

#include <gio/gio.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "shell/paths.hpp"
#include "shell/startup.hpp"
#include "shell/threads.hpp"

namespace tw::shell {

namespace {

constexpr const char* RESTART_PHASE = "Starting the workspace server\u2026";

// Asks the desktop's file manager to show the file selected; false when no
// file manager answered.
bool show_in_file_manager(const std::string& file_uri) {
    GError* error = nullptr;
    // Errors from connecting and calling are cleared and surface only as false; the call waits at
    // most 10000 ms.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    // ShowItems takes a null-terminated array of URIs and a startup id, here empty.
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::string to_file_uri(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // An empty result tells callers that the path could not become a file URI.
    if (!uri) return {};
    std::string text(uri);
    g_free(uri);
    return text;
}

void reveal_log(const std::string& path) {
    const std::string file_uri = to_file_uri(path);
    if (file_uri.empty()) return;
    // When no file manager showed the file, the log's folder is opened with the default handler
    // instead, and that launch's outcome is not checked.
    if (show_in_file_manager(file_uri)) return;
    gchar* folder = g_path_get_dirname(path.c_str());
    const std::string folder_uri = to_file_uri(folder);
    g_free(folder);
    if (folder_uri.empty()) return;
    g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, nullptr);
}

void answer_status(fw::PageCall& call) {
    call.resolve(status_reply_json(call.app.state<SharedCell>()));
}

void answer_restart(fw::PageCall& call, const CommandIo& io) {
    restart(call.app.state<SharedCell>(), io.start_server);
    call.resolve("null");
}

}  // namespace

const CommandIo& real_command_io() {
    static const CommandIo io{
        [](SharedRef shared, std::uint16_t port) { start_server(std::move(shared), port); },
        [] { show_log(); },
    };
    return io;
}

bool dispatch_command(fw::PageCall& call) { return dispatch_command_with(call, real_command_io()); }

bool dispatch_command_with(fw::PageCall& call, const CommandIo& io) {
    try {
        if (call.command == "status") {
            answer_status(call);
        } else if (call.command == "restart") {
            answer_restart(call, io);
        } else if (call.command == "show_log") {
            io.show_log();
            call.resolve("null");
        } else {
            // False tells the caller this is not one of these commands.
            return false;
        }
    } catch (const std::logic_error& e) {
        // The managed state is missing: the page gets the framework's error.
        call.reject(e.what());
    }
    return true;
}

std::string status_reply_json(const SharedRef& shared) {
    Shared copy;
    // Cleared so that a poisoned lock yields a record with an empty phase.
    copy.phase.clear();
    {
        auto guard = shared->lock();
        // Copies the record so the lock is released before any JSON work.
        if (!guard.poisoned()) copy = *guard;
    }
    // The page polls every 800 ms and the record seldom changes between polls:
    // the last text serves again while the record is the same.
    thread_local struct {
        std::optional<Shared> record;
        std::string json;
    } last;
    // The cache is per thread, so concurrent callers never share it; the first call on a thread
    // always builds, since the cached record starts empty.
    if (last.record == copy) return last.json;
    nlohmann::ordered_json reply;
    reply["ready"] = copy.ready;
    reply["first_run"] = copy.first_run;
    reply["setup_code"] = copy.setup_code;
    reply["code_path"] = copy.code_path;
    reply["hw_line"] = copy.hw_line;
    reply["port"] = copy.port;
    reply["error"] = copy.error;
    reply["phase"] = copy.phase;
    reply["open_url"] = copy.open_url;
    reply["stopped"] = copy.stopped;
    reply["restarts"] = copy.restarts;
    reply["log_path"] = copy.log_path;
    // Texts come from files and tools; a bad byte must not break the reply.
    last.json = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    last.record = std::move(copy);
    return last.json;
}

void restart(const SharedRef& shared, const StartServerFn& start_server_fn) {
    SharedRef ref = shared;
    // A restart while another is in progress returns at once and leaves the record alone.
    if (RESTART_IN_PROGRESS.exchange(true)) return;
    {
        auto guard = ref->lock();
        if (!guard.poisoned()) {
            guard->ready = false;
            guard->error.clear();
            guard->phase = RESTART_PHASE;
        }
    }
    // Falls back to DEFAULT_PORT when the lock is poisoned.
    std::uint16_t port = DEFAULT_PORT;
    {
        auto guard = ref->lock();
        if (!guard.poisoned()) port = guard->port;
    }
    // The detached thread gets its own reference to the record and its own copy of the start
    // function.
    spawn_detached([ref = std::move(ref), port, start_server_fn]() mutable {
        run_restart(std::move(ref), port, start_server_fn);
    });
}

void run_restart(SharedRef shared, std::uint16_t port, const StartServerFn& start_server_fn) {
    // Held for the whole server start, on the thread that restart spawned.
    const RestartFlagRelease release;
    start_server_fn(std::move(shared), port);
}

void show_log() {
    // The log path is found on the calling thread; revealing it, which may wait on D-Bus, runs
    // detached.
    try_spawn_detached([path = log_file_path()] { reveal_log(path); });
}

}  // namespace tw::shell
