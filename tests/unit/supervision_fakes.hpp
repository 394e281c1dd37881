// Test doubles for the supervision tests: an application backend that records
// what it is asked, a virtual clock, and a scripted local server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/handle.hpp"
#include "shell/http_client.hpp"
#include "shell/state.hpp"
#include "shell/timing.hpp"

namespace tw::test {

class FakeBackend : public fw::AppBackend {
public:
    void post(std::function<void()> task) override { task(); }
    bool has_webview_window(const std::string& label) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : windows_)
            if (w == label) return true;
        return false;
    }
    std::vector<std::string> webview_window_labels() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return windows_;
    }
    void navigate(const std::string& label, const std::string& url) override {
        record("navigate " + label + " " + url);
        if (navigate_fails) throw std::runtime_error("the window went away");
    }
    void eval(const std::string& label, const std::string& script) override {
        record("eval " + label + " " + script);
    }
    void destroy_window(const std::string& label) override {
        record("destroy " + label);
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(windows_, label);
    }
    bool request_exit(int code) override {
        record("exit " + std::to_string(code));
        return exit_deliverable;
    }
    void cleanup_before_exit() override { record("cleanup"); }
    fw::StateMap& state() override { return states_; }

    void set_windows(std::vector<std::string> labels) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_ = std::move(labels);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    std::atomic<bool> exit_deliverable{true};
    std::atomic<bool> navigate_fails{false};

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<std::string> windows_{"main"};
    std::vector<std::string> calls_;
    fw::StateMap states_;
};

// Sleeps move a virtual monotonic clock; the wall clock is set by hand.
class VirtualClock {
public:
    VirtualClock()
        : timing_{[this] { return shell::MonoTime(std::chrono::milliseconds(mono_ms_.load())); },
                  [this](std::chrono::milliseconds d) { mono_ms_ += d.count(); },
                  [this] { return unix_s_.load(); }} {}
    const shell::Timing& timing() const { return timing_; }
    std::int64_t elapsed_ms() const { return mono_ms_.load(); }
    void set_unix(std::uint64_t s) { unix_s_ = s; }

private:
    std::atomic<std::int64_t> mono_ms_{0};
    std::atomic<std::uint64_t> unix_s_{1'700'000'000};
    shell::Timing timing_;
};

struct HttpCall {
    std::string method;
    std::string path;
    std::string token;
    int timeout_s;
};

// Answers each request from a responder; records every request.
class FakeServer {
public:
    using Responder = std::function<std::optional<shell::HttpReply>(const HttpCall&)>;

    explicit FakeServer(Responder responder = {}) : responder_(std::move(responder)) {}

    std::optional<shell::HttpReply> request(std::string_view method, std::string_view path,
                                            std::string_view token, int timeout_s) {
        HttpCall call{std::string(method), std::string(path), std::string(token), timeout_s};
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
            responder = responder_;
        }
        return responder ? responder(call) : std::nullopt;
    }
    // Replaces the responder and forgets the recorded requests.
    void reset(Responder responder) {
        std::lock_guard<std::mutex> lock(mutex_);
        responder_ = std::move(responder);
        calls_.clear();
    }
    std::vector<HttpCall> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> paths_of(const std::string& method) {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.method == method) out.push_back(c.path);
        return out;
    }

private:
    std::mutex mutex_;
    Responder responder_;
    std::vector<HttpCall> calls_;
};

inline shell::HttpReply ok_json(std::string body) { return shell::HttpReply{200, std::move(body)}; }

// Leaves the lock of `shared` poisoned, as a holder that unwound would.
inline void poison(const shell::SharedRef& shared) {
    try {
        auto guard = shared->lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
}

// Resets the process-wide flags that the supervision code reads.
inline void reset_flags() {
    shell::QUITTING = false;
    shell::RESTART_IN_PROGRESS = false;
    shell::CLOSE_PENDING = false;
    shell::FIRST_CLOSE_AT = 0;
    shell::CHILD_PID = 0;
}

}  // namespace tw::test
