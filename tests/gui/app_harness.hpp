// Runs one application per child process (App::run never returns) and
// collects the lines the child reports; helpers for driving its window from a
// thread.
#pragma once

#include <brotli/encode.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "gui/child_process.hpp"
#include "unit/sandbox.hpp"

namespace tw::test {

using namespace std::chrono_literals;

// A Brotli-compressed asset table, as the build embeds it.
inline fw::AssetTable asset_table(const std::map<std::string, std::string>& files) {
    static std::vector<std::vector<unsigned char>> storage;  // lives for the process
    std::vector<fw::AssetEntry> entries;
    for (const auto& [key, text] : files) {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                              out.data());
        out.resize(size);
        storage.push_back(std::move(out));
        entries.push_back({key, storage.back().data(), storage.back().size()});
    }
    return fw::AssetTable(std::move(entries));
}

inline const char* TEST_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Framework Test</title></head>"
    "<body>test page</body></html>";

inline fw::Context test_context() {
    fw::Context context{};  // value-initialised: no window icon
    context.assets = asset_table({{"/index.html", TEST_PAGE}, {"/data.json", "{\"ok\":true}"}});
    return context;
}

inline fw::WindowConfig test_window(const std::string& label = "main") {
    fw::WindowConfig config;
    config.label = label;
    config.url = "index.html";
    config.title = "Test Window";
    config.width = 640;
    config.height = 480;
    config.center = true;
    return config;
}

// Runs `task` on the main loop and waits for its result (from a worker thread).
// At the product's own dispatch priority: an idle one starves while the main
// loop is busy drawing frames. A loop that runs no task for two minutes is
// stuck, and the failure carries every thread's stack.
template <class F>
auto on_main(F task) -> decltype(task()) {
    using Result = decltype(task());
    struct Call {
        F task;
        std::promise<Result> done;
    };
    auto* call = new Call{std::move(task), {}};
    auto future = call->done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            if constexpr (std::is_void_v<Result>) {
                call->task();
                call->done.set_value();
            } else {
                call->done.set_value(call->task());
            }
            delete call;
            return G_SOURCE_REMOVE;
        },
        call, nullptr);
    if (future.wait_for(120s) != std::future_status::ready)
        throw std::runtime_error("the main loop ran no task for 120 s" + threads_of(getpid()));
    return future.get();
}

inline GtkWindow* window_titled(const std::string& title) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = windows; it; it = it->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(it->data));
        if (t && title == t) found = GTK_WINDOW(it->data);
    }
    g_list_free(windows);
    return found;
}

inline WebKitWebView* view_of(GtkWindow* window) {
    return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// One script call in a page, answered once: by the script, or by the next
// load committing in the view, which replaces the document the script runs in
// (its answer may then never come).
struct PageCall {
    std::promise<std::string> answer;
    bool answered = false;
    WebKitWebView* view = nullptr;  // referenced until answered
    gulong replaced_handler = 0;

    void finish(const std::string& text) {
        if (answered) return;
        answered = true;
        answer.set_value(text);
        if (!view) return;
        g_signal_handler_disconnect(view, replaced_handler);
        g_object_unref(view);
    }
};

// Awaits the async function body in the page; its value as JSON text, or
// "error: <message>" (from a worker thread).
inline std::string page_call(const std::string& title, const std::string& body) {
    auto call = std::make_shared<PageCall>();
    auto future = call->answer.get_future();
    on_main([&] {
        WebKitWebView* view = view_of(window_titled(title));
        if (!view) return call->finish("error: no window");
        call->view = WEBKIT_WEB_VIEW(g_object_ref(view));
        call->replaced_handler = g_signal_connect_data(
            view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                const auto keep = *static_cast<std::shared_ptr<PageCall>*>(data);
                if (event == WEBKIT_LOAD_COMMITTED) keep->finish("error: the page was replaced");
            }),
            new std::shared_ptr<PageCall>(call),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageCall>*>(data); },
            GConnectFlags(0));
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<PageCall>> held(static_cast<std::shared_ptr<PageCall>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*held)->finish(std::string("error: ") + error->message);
                    g_error_free(error);
                } else {
                    char* json = jsc_value_to_json(value, 0);
                    (*held)->finish(json ? json : "undefined");
                    g_free(json);
                    g_object_unref(value);
                }
            },
            new std::shared_ptr<PageCall>(call));
    });
    if (future.wait_for(60s) != std::future_status::ready) return "error: no answer";
    return future.get();
}

inline std::string page_uri(const std::string& title) {
    return on_main([&]() -> std::string {
        WebKitWebView* view = view_of(window_titled(title));
        const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri ? uri : "";
    });
}

// Whether `title`'s web view has finished loading an address that starts with
// `prefix`. Pages are asked only after this: a call into a document that is
// being replaced may never be answered.
inline bool view_has_loaded(const std::string& title, const std::string& prefix) {
    return on_main([&] {
        WebKitWebView* view = view_of(window_titled(title));
        const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && std::string_view(uri).starts_with(prefix) && !webkit_web_view_is_loading(view);
    });
}

// Waits until the document in `title`'s window is `url` and has loaded. Asks
// the page itself: the view's address changes before the old page goes.
inline bool wait_loaded(const std::string& title, const std::string& url) {
    return wait_until([&] {
        return view_has_loaded(title, url) &&
               page_call(title, "return location.href + ' ' + document.readyState") ==
                   "\"" + url + " complete\"";
    });
}

// Waits until the page in `title`'s window has run every animation that ends
// to its end and rendered two frames since: what it shows has been painted.
inline bool wait_page_settled(const std::string& title) {
    return page_call(title, R"JS(
        await Promise.all(document.getAnimations()
            .filter((a) => a.playState === "running" && a.effect &&
                           a.effect.getComputedTiming().endTime !== Infinity)
            .map((a) => a.finished.catch(() => null)));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return true;)JS") == "true";
}

struct PixelRead {
    bool drawn = false;
    std::string text;
};

// Reads the window as the X server shows it until `read` finds it drawn or
// `limit` passes, and returns the last reading. The web view hands its frames
// to the window a little after the page rendered them, and other tests'
// windows share the display and may cover this one, so it is raised between reads.
inline std::string read_until_drawn(const std::string& title,
                                    const std::function<PixelRead(GdkWindow*)>& read,
                                    std::chrono::seconds limit = 20s) {
    PixelRead last{false, "no window"};
    wait_until(
        [&] {
            last = on_main([&] {
                GtkWindow* window = window_titled(title);
                if (!window) return PixelRead{false, "no window"};
                GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
                PixelRead reading = read(surface);
                if (!reading.drawn) gdk_window_raise(surface);
                return reading;
            });
            return last.drawn;
        },
        limit);
    return last.text;
}

// A background thread that reports its failure instead of throwing.
inline void start_scenario(std::function<void()> steps) {
    std::thread([steps = std::move(steps)] {
        try {
            steps();
        } catch (const std::exception& e) {
            report(std::string("exception: ") + e.what());
        }
    }).detach();
}

// Sends the window an X event as another client would (libX11 is loaded with
// GDK; looked up at run time, as the test does not link it directly).
inline void send_x_event(GtkWindow* window, XEvent event) {
    using SendEvent = int (*)(Display*, Window, int, long, XEvent*);
    using Flush = int (*)(Display*);
    auto send = reinterpret_cast<SendEvent>(dlsym(RTLD_DEFAULT, "XSendEvent"));
    auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    event.xany.window = xid;
    event.xany.display = display;
    send(display, xid, False, NoEventMask, &event);
    flush(display);
}

// The window manager's close: a WM_DELETE_WINDOW client message.
inline void send_wm_delete(GtkWindow* window) {
    using InternAtom = Atom (*)(Display*, const char*, int);
    auto intern = reinterpret_cast<InternAtom>(dlsym(RTLD_DEFAULT, "XInternAtom"));
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.message_type = intern(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(intern(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_x_event(window, event);
}

// The web processes that WebKit started for this process and that still run, oldest first.
inline std::vector<pid_t> web_processes() {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    GDir* proc = g_dir_open("/proc", 0, nullptr);
    if (!proc) return {};
    while (const gchar* name = g_dir_read_name(proc)) {
        gchar* raw = nullptr;
        if (!g_ascii_isdigit(name[0]) ||
            !g_file_get_contents((std::string("/proc/") + name + "/stat").c_str(), &raw, nullptr, nullptr))
            continue;
        const std::string stat = raw;
        g_free(raw);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "WebKitWebProces")
            continue;
        // After the name: the state, the parent, ... the start time (the 20th).
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields(20);
        for (auto& field : fields) rest >> field;
        if (fields[0] == "Z" || fields[1] != std::to_string(getpid())) continue;
        found.emplace_back(std::stoull(fields[19]), static_cast<pid_t>(std::stoi(name)));
    }
    g_dir_close(proc);
    std::sort(found.begin(), found.end());
    std::vector<pid_t> pids;
    for (const auto& entry : found) pids.push_back(entry.second);
    return pids;
}

// Waits for one of them to end.
inline bool wait_web_process_ended(pid_t pid) {
    return wait_until([pid] {
        const auto live = web_processes();
        return std::find(live.begin(), live.end(), pid) == live.end();
    });
}

// A one-page HTTP server on 127.0.0.1 (a remote page for the window); returns its port.
inline int serve_http_page(const std::string& html) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 16);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread([listener, html] {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(html.size()) + "\r\n\r\n" + html;
        while (true) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

}  // namespace tw::test
