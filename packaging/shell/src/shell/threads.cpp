/*
 * Starts detached worker threads whose body runs inside run_guarded, so an exception that leaves
 * the body is printed to standard error instead of reaching std::terminate. The two starters
 * differ only when no thread can be created: one returns false, the other ends the process.
 */
#include "shell/threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace tw::shell {

namespace {

void run_guarded(const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: a background thread failed: %s\n", e.what());
    } catch (...) {
        std::fputs("tarnwick: a background thread failed\n", stderr);
    }
}

[[noreturn]] void stop_program(const std::string& reason) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", reason.c_str());
    std::fflush(stderr);
    // Detached threads may still run; static destructors must not run under them.
    std::_Exit(101);
}

}  // namespace

bool try_spawn_detached(std::function<void()> body) {
    try {
        // The body is moved into the thread's lambda. If std::thread cannot create the thread it
        // throws, and this returns false.
        std::thread([body = std::move(body)] { run_guarded(body); }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void spawn_detached(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] { run_guarded(body); }).detach();
    } catch (const std::system_error& e) {
        stop_program(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    } catch (const std::exception& e) {
        stop_program(e.what());
    }
}

}  // namespace tw::shell
