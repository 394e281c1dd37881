#include "shell/hardware_check.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "shell/process.hpp"
#include "shell/text.hpp"

namespace tw::shell {

Command hardware_check_command(const std::string& resources, const std::string& support) {
    Command cmd = server_command(resources, support);
    for (const char* arg : {"-m", "velmora.hwcheck", "--quick", "--data"}) cmd.args.emplace_back(arg);
    cmd.args.push_back(join_path(support, "data"));
    // The thread waits for the check without a time-out; the check must not
    // run on after the shell.
    cmd.ends_with_starter = true;
    return cmd;
}

std::optional<std::string> verdict_line(std::string_view output) {
    for (const std::string& line : split_lines(utf8_lossy(output))) {
        if (line.find("Verdict:") != std::string::npos) return std::string(trim_ws(line));
    }
    return std::nullopt;
}

void run_hardware_check(const std::string& resources, const std::string& support,
                        const SharedRef& shared) {
    // Both outputs come through close-on-exec pipes, so a server started at
    // the same moment cannot hold the write end open and stall the read.
    const std::optional<Captured> captured = run_capture(hardware_check_command(resources, support));
    if (!captured) return;
    const std::optional<std::string> verdict = verdict_line(captured->out);
    if (!verdict) return;
    auto guard = shared->lock();
    if (!guard.poisoned()) guard->hw_line = *verdict;
}

std::optional<std::string> start_hardware_check(const std::string& resources,
                                                const std::string& support,
                                                const SharedRef& shared) {
    try {
        std::thread([resources, support, shared] {
            try {
                run_hardware_check(resources, support, shared);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tarnwick: hardware check failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "tarnwick: hardware check failed\n");
            }
        }).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return e.code().message() + " (os error " + std::to_string(e.code().value()) + ")";
    }
}

}  // namespace tw::shell
