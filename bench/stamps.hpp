// What both bench programs share: the milestones they print for bench.py to read,
// "EVENT name <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns> [detail]", and the
// round-trip loop with its arrival stamps.
#pragma once

#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline long long clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void stamp(const char* name, const std::string& detail = {}) {
    std::printf("EVENT %s %lld %lld%s%s\n", name, clock_ns(CLOCK_MONOTONIC),
                clock_ns(CLOCK_REALTIME), detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
}

// The round trips start this long after the first paint: the page's intro takes
// 1.5 s, the glint's fade-in 0.6 s more.
constexpr guint SETTLE_MS = 2500;

// 1,000 `status` calls through the page's own bridge, one awaiting the next.
// The page's endless animations are paused meanwhile: drawn in software, they
// would decide how many calls fit between two frames. The page's clock ticks in
// whole milliseconds, so it only gives the mean.
constexpr const char* ROUND_TRIPS_JS = R"JS(
const endless = document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity);
endless.forEach((a) => a.pause());
const a = performance.now();
for (let i = 0; i < 1000; i++) await window.__BRIDGE__.invoke('status');
const mean = String(performance.now() - a);
endless.forEach((a) => a.play());
return mean;
)JS";

// Arrivals at the native handler while the loop runs (main thread only). Each
// round trip is timed natively as the gap between two arrivals; the page's own
// polls, 800 ms apart, arrive on every side alike.
inline std::vector<long long> ARRIVALS;
inline bool LOOP_RUNNING = false;

inline std::string gaps_in_microseconds() {
    std::string out;
    for (std::size_t i = 1; i < ARRIVALS.size(); ++i) {
        if (!out.empty()) out += ',';
        out += std::to_string((ARRIVALS[i] - ARRIVALS[i - 1]) / 1000);
    }
    return out;
}

// Stamps each script message as it reaches the content manager, before any
// handler runs: the shell's parse and origin check count as its own cost.
inline void stamp_arrivals_at_the_handler() {
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
    const guint signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
            if (LOOP_RUNNING) ARRIVALS.push_back(clock_ns(CLOCK_MONOTONIC));
            return TRUE;
        },
        nullptr, nullptr);
}

inline void start_round_trips(WebKitWebView* view, const char* program) {
    ARRIVALS.reserve(1100);
    LOOP_RUNNING = true;
    webkit_web_view_call_async_javascript_function(
        view, ROUND_TRIPS_JS, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            LOOP_RUNNING = false;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::fprintf(stderr, "%s: round trips failed: %s\n", static_cast<const char*>(data),
                             error->message);
                std::fflush(stderr);
                _exit(1);
            }
            gchar* mean = jsc_value_to_string(value);
            stamp("round_trips", std::string(mean) + " " + gaps_in_microseconds());
            _exit(0);
        },
        const_cast<char*>(program));
}

// A web process that ends under a running loop fails its call with no result
// of its own; say why instead.
inline void report_web_process_end(WebKitWebView* view, const char* program) {
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         std::fprintf(stderr, "%s: the web process ended (%s)\n",
                                      static_cast<const char*>(data),
                                      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                          ? "over its memory limit"
                                          : "ended by the API");
                         std::fflush(stderr);
                     }),
                     const_cast<char*>(program));
}

}  // namespace bench
