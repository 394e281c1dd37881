// Runs the server start-up once on a fresh shared record, as the watchdog
// thread does at launch, and prints the outcome as one JSON object. It lives
// in the test bundle next to the shell, so the bundle's resources are found
// the same way. Usage: startup_driver [--wait-hw SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/port.hpp"
#include "shell/startup.hpp"

using namespace tw::shell;

int main(int argc, char** argv) {
    int wait_hw_s = 0;
    if (argc == 3 && std::strcmp(argv[1], "--wait-hw") == 0) wait_hw_s = std::atoi(argv[2]);

    const std::uint16_t port = server_port();
    SharedRef shared = make_shared_state(port);
    start_server(shared, port);

    // The hardware check reports on its own thread, possibly after the sign-in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_hw_s);
    while (shared->lock()->hw_line.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    nlohmann::ordered_json out;
    {
        auto g = shared->lock();
        out["ready"] = g->ready;
        out["first_run"] = g->first_run;
        out["setup_code"] = g->setup_code;
        out["code_path"] = g->code_path;
        out["hw_line"] = g->hw_line;
        out["port"] = g->port;
        out["error"] = g->error;
        out["phase"] = g->phase;
        out["open_url"] = g->open_url;
        out["stopped"] = g->stopped;
        out["restarts"] = g->restarts;
        out["log_path"] = g->log_path;
    }
    out["child_pid"] = CHILD_PID.load();
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    // A hardware check may still run on its detached thread: leave without
    // running static destructors under it.
    std::_Exit(0);
}
