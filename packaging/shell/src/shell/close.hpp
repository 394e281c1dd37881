// The close road: close requests, the close question put through the
// server's page, and the quit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/handle.hpp"
#include "shell/http_client.hpp"
#include "shell/timing.hpp"

namespace tw::shell {

// Calls the page's `__twAskClose`, keeping any error inside the page.
inline constexpr std::string_view ASK_CLOSE_HOOK =
    "try{window.__twAskClose&&window.__twAskClose()}catch(e){}";

using HttpRequestFn = std::function<std::optional<HttpReply>(
    std::uint16_t, std::string_view, std::string_view, std::string_view, int)>;

// Clocks, the server, forced ends, threads and the process end behind seams.
struct CloseIo {
    const Timing* timing;
    HttpRequestFn http_request;
    std::function<std::uint16_t()> server_port;
    std::function<std::string()> read_device_token;
    std::function<void(std::uint32_t)> kill_process;
    std::function<void(std::function<void()>)> start_thread;
    // Ends the process at once; returns only in tests.
    std::function<void(int)> end_process;
};

const CloseIo& real_close_io();

// The answer to GET /api/system/closing. A value of another JSON type than
// expected, or a body that is not JSON, leaves the key missing.
struct ClosingAnswer {
    std::optional<bool> indexing;
    std::optional<std::string> pref;
    std::optional<std::string> choice;  // only a string of at least one character
    std::optional<double> ack;          // any JSON number
};

ClosingAnswer read_closing_answer(std::string_view body);

enum class QuitMode { None, Stop, Background };

// The mode text sent to the server; empty for None.
std::string quit_mode_text(QuitMode mode);

// From the first closing answer: a quit mode, or nothing when the user is asked.
std::optional<QuitMode> first_answer_decision(const ClosingAnswer& answer);

// One pass of the poll after its exchange: the choice that ends the poll, or
// nothing to poll on. `reply` is nothing when the exchange failed.
std::optional<std::string> poll_pass(const std::optional<HttpReply>& reply, bool& acknowledged,
                                     std::uint64_t elapsed_s);

// A repeated close request quits in the background 20 s or more after the first.
bool repeat_quits(std::uint64_t now, std::uint64_t first_close_at);

// The mode that the user's choice asks for; nothing for "cancel".
std::optional<QuitMode> mode_for_choice(const std::string& choice);

// The window-event handler: prevents a close while not quitting and hands it on.
void on_window_event(const fw::AppHandle& app, const std::string& label, fw::WindowEvent& event);
void on_window_event_with(const fw::AppHandle& app, const std::string& label,
                          fw::WindowEvent& event, const CloseIo& io);

void on_close_requested(fw::AppHandle handle);
void on_close_requested(fw::AppHandle handle, const CloseIo& io);

// Asks the server, and through its page the user, how to quit; an internal
// fault quits without a mode.
void close_ask_thread(const fw::AppHandle& handle);
void close_ask_thread(const fw::AppHandle& handle, const CloseIo& io);

void quit_in_background(const fw::AppHandle& handle);
void quit_in_background(const fw::AppHandle& handle, const CloseIo& io);

// Tells the server how to quit, destroys every webview window and requests the
// exit; ends the process when the exit cannot be delivered.
void quit_app(const fw::AppHandle& handle, QuitMode mode);
void quit_app(const fw::AppHandle& handle, QuitMode mode, const CloseIo& io);

}  // namespace tw::shell
