/*
 * Holds back a window close, asks the local server and possibly the user how to quit, then quits.
 * on_window_event prevents closes until QUITTING is set. on_close_requested starts the ask thread
 * on the first request, and a background quit on a repeat 20 s or more later. ask_and_quit may put
 * the question through the page and polls GET /api/system/closing, with poll_pass judging each
 * pass, before quit_app sends the mode, destroys the windows and requests the exit. CLOSE_PENDING,
 * FIRST_CLOSE_AT, QUITTING and CHILD_PID are shared with other threads, and every outside effect
 * goes through a CloseIo.
 */
#include "shell/close.hpp"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "shell/paths.hpp"
#include "shell/port.hpp"
#include "shell/process.hpp"
#include "shell/state.hpp"
#include "shell/threads.hpp"
#include "shell/watchdog.hpp"

namespace tw::shell {

namespace {

using nlohmann::json;

constexpr int CLOSING_TIMEOUT_S = 3;
constexpr int QUIT_TIMEOUT_S = 4;
constexpr std::uint64_t REPEAT_WINDOW_S = 20;
constexpr std::uint64_t ACK_LIMIT_S = 3;       // ends when more whole seconds passed
// An acknowledged question is polled until more than 1799 whole seconds have passed, then the
// answer becomes "keep".
constexpr std::uint64_t ANSWER_LIMIT_S = 1799;
constexpr std::chrono::milliseconds POLL_PAUSE{300};

// Follows the JSON number grammar: an optional minus, a single 0 or a run of digits, then an
// optional fraction and exponent, each needing digits. "01", "1." and "+1" fail; "-0.5e+3" passes.
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// The JSON reader refuses numbers beyond the double range, which would void
// the whole answer; such a number stands in as the largest double instead.
std::string clamp_overflowing_numbers(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
            // Takes the closing quote along, or stops at the end of an unterminated string.
            j = std::min(j + 1, body.size());
            out.append(body.substr(i, j - i));
            i = j;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i;
            // Takes the longest run of number characters; a run that is no valid number, such as
            // "1-2", is copied as it stands and left for the parser to refuse.
            while (j < body.size() && std::string_view("0123456789+-.eE").find(body[j]) !=
                                          std::string_view::npos)
                ++j;
            const std::string_view token = body.substr(i, j - i);
            // Only valid numbers that the reader still refuses are replaced: "1e999" becomes
            // "1.7976931348623157e308" and "-1e999" its negative.
            if (is_json_number(token) && json::parse(token, nullptr, false).is_discarded())
                out += token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
            else
                out.append(token);
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The quit is made visible before the take: a launch that publishes its
// child after the take then sees the quit and ends that child itself.
void end_launched_server(const CloseIo& io) {
    QUITTING.store(true);
    // The exchange takes the pid and leaves 0, so of the two sides racing for the child only one
    // kills it.
    if (const std::uint32_t pid = CHILD_PID.exchange(0)) io.kill_process(pid);
}

void ask_and_quit(const fw::AppHandle& handle, const CloseIo& io) {
    const std::uint16_t port = io.server_port();
    const std::string token = io.read_device_token();
    // Read before asking, so that when the server cannot be reached and never became ready, the
    // launched child is ended rather than left behind.
    const bool ready = read_ready(handle.state<SharedCell>());

    const auto first = io.http_request(port, "GET", "/api/system/closing", token,
                                       CLOSING_TIMEOUT_S);
    if (!first || first->status != 200) {
        if (!ready) end_launched_server(io);
        quit_app(handle, QuitMode::None, io);
        return;
    }
    // A mode here means no question is needed, for instance when the server is not indexing or a
    // stored preference decides.
    if (auto mode = first_answer_decision(read_closing_answer(first->body))) {
        quit_app(handle, *mode, io);
        return;
    }

    // The POST's reply is not checked; the poll that follows learns whether the question was taken
    // up.
    io.http_request(port, "POST", "/api/system/closing/ask", token, CLOSING_TIMEOUT_S);
    // Also calls the page's hook directly, when a main window exists.
    if (auto window = main_window(handle))
        window->app.backend().eval(window->label, std::string(ASK_CLOSE_HOOK));

    const MonoTime start = io.timing->mono_now();
    bool acknowledged = false;
    std::optional<std::string> choice;
    // Polls every 300 ms. `acknowledged` carries over between passes, and the elapsed whole
    // seconds count from just before the first poll.
    while (!choice) {
        io.timing->sleep(POLL_PAUSE);
        const auto reply = io.http_request(port, "GET", "/api/system/closing", token,
                                           CLOSING_TIMEOUT_S);
        choice = poll_pass(reply, acknowledged, whole_seconds(start, io.timing->mono_now()));
    }
    if (auto mode = mode_for_choice(*choice)) {
        quit_app(handle, *mode, io);
    } else {
        // A cancel leaves the app running and clears the pending flag, so the next close request
        // asks again instead of waiting for the 20 s repeat.
        CLOSE_PENDING.store(false);
    }
}

}  // namespace

const CloseIo& real_close_io() {
    // A single static instance, so the reference that spawned threads capture stays valid for the
    // rest of the process.
    static const CloseIo io{
        &real_timing(),
        [](std::uint16_t port, std::string_view method, std::string_view path,
           std::string_view token, int timeout_s) {
            return http_request(port, method, path, token, timeout_s);
        },
        [] { return server_port(); },
        [] { return read_device_token(); },
        [](std::uint32_t pid) { kill_process(pid); },
        [](std::function<void()> body) { spawn_detached(std::move(body)); },
        // Detached threads may still run: no static destructors under them.
        [](int status) { _exit(status); },
    };
    return io;
}

ClosingAnswer read_closing_answer(std::string_view body) {
    ClosingAnswer answer;
    // A body that is not JSON, or not an object, gives an answer with every key missing.
    const json doc = json::parse(clamp_overflowing_numbers(body), nullptr, false);
    if (!doc.is_object()) return answer;
    if (auto it = doc.find("indexing"); it != doc.end() && it->is_boolean())
        answer.indexing = it->get<bool>();
    if (auto it = doc.find("pref"); it != doc.end() && it->is_string())
        answer.pref = it->get<std::string>();
    const auto ask = doc.find("ask");
    if (ask == doc.end() || !ask->is_object()) return answer;
    if (auto it = ask->find("choice"); it != ask->end() && it->is_string()) {
        auto text = it->get<std::string>();
        // An empty choice counts as no choice, so the poll goes on.
        if (!text.empty()) answer.choice = std::move(text);
    }
    if (auto it = ask->find("ack"); it != ask->end() && it->is_number())
        answer.ack = it->get<double>();
    return answer;
}

std::string quit_mode_text(QuitMode mode) {
    switch (mode) {
        case QuitMode::Stop: return "stop";
        case QuitMode::Background: return "background";
        case QuitMode::None: break;
    }
    return {};
}

std::optional<QuitMode> first_answer_decision(const ClosingAnswer& answer) {
    // A missing or false indexing stops at once; only a server reporting indexing true can lead to
    // the question.
    if (answer.indexing != true) return QuitMode::Stop;
    if (answer.pref == "keep") return QuitMode::Background;
    if (answer.pref == "stop") return QuitMode::Stop;
    return std::nullopt;
}

std::optional<std::string> poll_pass(const std::optional<HttpReply>& reply, bool& acknowledged,
                                     std::uint64_t elapsed_s) {
    // A failed exchange or a status other than 200 ends the poll with "stop".
    if (!reply || reply->status != 200) return "stop";
    const ClosingAnswer answer = read_closing_answer(reply->body);
    if (answer.choice) return answer.choice;
    // Once any pass shows a positive ack, `acknowledged` stays true for all later passes.
    if (answer.ack && *answer.ack > 0) acknowledged = true;
    // An unacknowledged question is dropped with "stop" once indexing is reported as ended.
    if (!acknowledged && answer.indexing == false) return "stop";
    if (elapsed_s > ANSWER_LIMIT_S) return "keep";
    // Without an acknowledgement the page gets 3 s: at elapsed 3 the poll goes on, at 4 it gives
    // "keep".
    if (!acknowledged && elapsed_s > ACK_LIMIT_S) return "keep";
    return std::nullopt;
}

bool repeat_quits(std::uint64_t now, std::uint64_t first_close_at) {
    // A clock that went back counts as no time passed. Example: with the first close at 100, now
    // 119 gives 19 and false, and now 120 gives true.
    const std::uint64_t elapsed = now >= first_close_at ? now - first_close_at : 0;
    return elapsed >= REPEAT_WINDOW_S;
}

std::optional<QuitMode> mode_for_choice(const std::string& choice) {
    if (choice == "keep") return QuitMode::Background;
    if (choice == "cancel") return std::nullopt;
    // Any text other than "keep" and "cancel", unknown text included, stops.
    return QuitMode::Stop;
}

void on_window_event(const fw::AppHandle& app, const std::string& label, fw::WindowEvent& event) {
    on_window_event_with(app, label, event, real_close_io());
}

// Every window's close is treated alike; the label is not looked at.
void on_window_event_with(const fw::AppHandle& app, const std::string&, fw::WindowEvent& event,
                          const CloseIo& io) {
    if (event.kind != fw::WindowEventKind::CloseRequested) return;
    // While quitting, the close is not prevented and goes ahead.
    if (QUITTING.load()) return;
    event.prevent_close();
    on_close_requested(app, io);
}

void on_close_requested(fw::AppHandle handle) {
    on_close_requested(std::move(handle), real_close_io());
}

void on_close_requested(fw::AppHandle handle, const CloseIo& io) {
    if (QUITTING.load()) return;
    // Only the request that finds nothing pending starts the ask thread; `io` is captured by
    // reference and must outlive that thread.
    if (!CLOSE_PENDING.exchange(true)) {
        FIRST_CLOSE_AT.store(io.timing->unix_now());
        io.start_thread([handle = std::move(handle), &io] { close_ask_thread(handle, io); });
        return;
    }
    // A repeat within 20 s of the first request is ignored; a later one quits in the background
    // without waiting for the answer.
    if (!repeat_quits(io.timing->unix_now(), FIRST_CLOSE_AT.load())) return;
    io.start_thread([handle = std::move(handle), &io] { quit_in_background(handle, io); });
}

void close_ask_thread(const fw::AppHandle& handle) { close_ask_thread(handle, real_close_io()); }

void close_ask_thread(const fw::AppHandle& handle, const CloseIo& io) {
    try {
        ask_and_quit(handle, io);
    } catch (...) {
        // Should this quit fail too, the fault ends the thread.
        quit_app(handle, QuitMode::None, io);
    }
}

void quit_in_background(const fw::AppHandle& handle) {
    quit_in_background(handle, real_close_io());
}

void quit_in_background(const fw::AppHandle& handle, const CloseIo& io) {
    quit_app(handle, QuitMode::Background, io);
}

void quit_app(const fw::AppHandle& handle, QuitMode mode) {
    quit_app(handle, mode, real_close_io());
}

void quit_app(const fw::AppHandle& handle, QuitMode mode, const CloseIo& io) {
    // Set first, so that from here on close events pass on_window_event unprevented and
    // on_close_requested returns at once.
    QUITTING.store(true);
    if (mode != QuitMode::None) {
        const std::string path = "/api/system/quit?mode=" + quit_mode_text(mode);
        // The reply is ignored; the quit goes on whether or not the server heard it.
        io.http_request(io.server_port(), "POST", path, io.read_device_token(), QUIT_TIMEOUT_S);
    }
    fw::AppBackend& backend = handle.backend();
    for (const std::string& label : backend.webview_window_labels()) backend.destroy_window(label);
    // When request_exit reports success nothing more happens here; otherwise cleanup runs and the
    // process ends at once.
    if (backend.request_exit(0)) return;
    backend.cleanup_before_exit();
    io.end_process(0);
}

}  // namespace tw::shell
