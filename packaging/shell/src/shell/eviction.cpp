#include "shell/eviction.hpp"

#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "shell/process.hpp"
#include "shell/text.hpp"

namespace tw::shell {

namespace {

constexpr std::chrono::milliseconds PROBE_GAP{500};

// Up to `count` probes, each after one gap; true as soon as the port is free.
bool port_frees_within(std::uint16_t port, int count, const Timing& timing) {
    for (int k = 0; k < count; ++k) {
        timing.sleep(PROBE_GAP);
        if (!port_open(port)) return true;
    }
    return false;
}

std::vector<std::uint32_t> listeners_on(std::uint16_t port) {
    const auto lsof = run_capture(
        Command{"lsof", {"-ti", "tcp:" + std::to_string(port), "-sTCP:LISTEN"}, {}, {}});
    if (!lsof) return {};
    return parse_pid_lines(utf8_lossy(lsof->out));
}

// The process's command line names both words of our server's kind.
bool is_workspace_server(std::uint32_t pid) {
    const auto ps =
        run_capture(Command{"ps", {"-p", std::to_string(pid), "-o", "command="}, {}, {}});
    if (!ps) return false;
    const std::string line = lower_full(utf8_lossy(ps->out));
    return line.find("python") != std::string::npos && line.find("velmora") != std::string::npos;
}

}  // namespace

std::vector<std::uint32_t> parse_pid_lines(const std::string& output) {
    std::vector<std::uint32_t> pids;
    for (const std::string& line : split_lines(output))
        if (const auto pid = parse_u32(trim_ws(line))) pids.push_back(*pid);
    return pids;
}

bool evict_port_holder(const SharedRef& shared, std::uint16_t port, const Timing& timing) {
    set_status_text(shared,
                    "Another copy of the workspace holds its port \u2014 asking it to leave\u2026");
    http_request(port, "POST", "/api/system/quit", read_device_token(), 3);
    if (port_frees_within(port, 6, timing)) return true;
    // No tools and no kills once the shell is leaving.
    if (QUITTING.load()) return false;
    for (std::uint32_t pid : listeners_on(port)) {
        if (QUITTING.load()) return false;
        if (!is_workspace_server(pid)) continue;
        if (QUITTING.load()) return false;  // the quit came while ps ran
        kill_process(pid);
    }
    return port_frees_within(port, 10, timing);
}

}  // namespace tw::shell
