/*
 * Handles the framework's run events. An exit request with no exit code, made while no quit is
 * under way, is turned into the close flow. The final exit asks the server once how to end.
 * QUITTING is the flag shared with the close flow, and CHILD_PID holds the server's id, which
 * either path may take by exchanging it to 0.
 */
#include "shell/run_events.hpp"

#include "shell/state.hpp"

namespace tw::shell {

namespace {

constexpr int FINAL_EXIT_TIMEOUT_S = 2;

void on_exit_requested(const fw::AppHandle& app, fw::RunEvent& event, const CloseIo& io) {
    // An exit that carries a code, or one that comes after a quit has begun, is let through.
    if (event.exit_code) return;
    if (QUITTING.load()) return;
    event.prevent_exit();
    on_close_requested(app, io);
}

// The one place where the main thread waits on the server.
void on_final_exit(const fw::AppHandle& app, const CloseIo& io) {
    // The exchange lets only the first Exit event go on, so the server is asked at most once.
    if (QUITTING.exchange(true)) return;
    const std::uint16_t port = io.server_port();
    const std::string token = io.read_device_token();
    const bool ready = read_ready(app.state<SharedCell>());
    const auto reply =
        io.http_request(port, "GET", "/api/system/closing", token, FINAL_EXIT_TIMEOUT_S);
    if (!reply || reply->status != 200) {
        if (!ready) {
            // With no answer and no ready server, the child is killed. Taking the id by exchange
            // means no other path can kill the same id again.
            if (const std::uint32_t pid = CHILD_PID.exchange(0)) io.kill_process(pid);
        }
        return;
    }
    const QuitMode mode = final_exit_mode(read_closing_answer(reply->body));
    io.http_request(port, "POST", "/api/system/quit?mode=" + quit_mode_text(mode), token,
                    FINAL_EXIT_TIMEOUT_S);
}

}  // namespace

QuitMode final_exit_mode(const ClosingAnswer& answer) {
    // For example, indexing true with pref "" gives Background; indexing not true, or pref "stop",
    // gives Stop.
    if (answer.indexing == true && answer.pref != "stop") return QuitMode::Background;
    return QuitMode::Stop;
}

void on_run_event(const fw::AppHandle& app, fw::RunEvent& event) {
    on_run_event_with(app, event, real_close_io());
}

void on_run_event_with(const fw::AppHandle& app, fw::RunEvent& event, const CloseIo& io) {
    switch (event.kind) {
        case fw::RunEventKind::ExitRequested: on_exit_requested(app, event, io); break;
        case fw::RunEventKind::Exit: on_final_exit(app, io); break;
        case fw::RunEventKind::Ready: break;
    }
}

}  // namespace tw::shell
