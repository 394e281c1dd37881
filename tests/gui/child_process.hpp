// Child processes that run a window. Each starts from a fresh image of this
// program, never from a fork of it: the program may have threads, and a lock
// that one of them held at the fork would stay held in the child for good.
//
// The program runs again in the child with the arguments that bring it back
// to the child call being made (a test program names the test), up to that
// call, whose body it then runs; the calls before it are passed over. Code
// before a child call therefore runs once more in the child: it must leave
// nothing behind that outlives it, and must not stop at a passed-over call's
// empty result.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "unit/sandbox.hpp"

extern char** environ;

namespace tw::test {

using namespace std::chrono_literals;

struct ChildResult {
    std::vector<std::string> lines;  // what the child reported, in order
    std::string stderr_text;
    int exit_status = -1;            // -1 when it ended by a signal or was killed
    bool timed_out = false;

    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
};

// The variable that makes a run of this program a child: the number of the
// child call it runs. Its reports go to this descriptor.
inline constexpr const char* CHILD_CALL_VARIABLE = "TW_CHILD_CALL";
inline constexpr int CHILD_REPORTS_FD = 3;

inline int REPORT_FD = -1;  // the child's end of the report pipe

// One line to the parent; safe from any thread of the child.
inline void report(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] auto n = write(REPORT_FD, text.data(), text.size());
}

struct ChildCalls {
    std::vector<std::string> arguments;  // bring this program back to the calls that follow
    int made = 0;                        // child calls made since
    int own = 0;                         // in a child, the number of its call; 0 in a parent
};

inline ChildCalls& child_calls() {
    static ChildCalls calls;
    return calls;
}

inline bool in_child_role() { return child_calls().own != 0; }

// First thing in main: a child run takes its call and its report pipe, and
// what it starts inherits neither.
inline void take_child_role() {
    const char* call = std::getenv(CHILD_CALL_VARIABLE);
    if (!call) return;
    child_calls().own = std::atoi(call);
    unsetenv(CHILD_CALL_VARIABLE);
    REPORT_FD = CHILD_REPORTS_FD;
    fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC);
}

// Names the arguments that bring this program back to the child calls that
// follow, and begins their count.
inline void begin_child_calls(std::vector<std::string> arguments) {
    child_calls().arguments = std::move(arguments);
    child_calls().made = 0;
}

// Every thread's stack in a stuck process, so a time-out says where it hung;
// empty without gdb. gdb writes to a file: the process may be our own, and
// while gdb holds it stopped it could not drain a pipe.
inline std::string threads_of(pid_t pid) {
    char path[] = "/tmp/tw-threads-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const std::string command = "timeout 120 gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt 25' > " + path + " 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    const std::string stacks = read_file(path);
    unlink(path);
    return "\n---- threads of the stuck process " + std::to_string(pid) + " ----\n" + stacks;
}

// What a spawned program is given besides its arguments.
struct ChildOutputs {
    int reports = -1;           // becomes its CHILD_REPORTS_FD, when set
    int errors = -1;            // becomes its standard error
    bool output_too = false;    // and its standard output
};

// Starts the program at `path` with `argv` and this environment plus `extra`
// ("NAME=value" entries, which win); posix_spawn makes no copy of our
// threads. -1 when it cannot start.
inline pid_t spawn_program(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra, const ChildOutputs& outputs) {
    std::vector<std::string> entries = extra;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool overridden = false;
        for (const auto& given : extra) overridden = overridden || given.starts_with(name);
        if (!overridden) entries.push_back(text);
    }
    std::vector<char*> env, args;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    for (auto& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);

    // dup2 onto itself would leave the close-on-exec flag on.
    int reports = outputs.reports;
    if (reports == CHILD_REPORTS_FD) reports = fcntl(reports, F_DUPFD_CLOEXEC, CHILD_REPORTS_FD + 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reports >= 0) posix_spawn_file_actions_adddup2(&actions, reports, CHILD_REPORTS_FD);
    if (outputs.errors >= 0) posix_spawn_file_actions_adddup2(&actions, outputs.errors, STDERR_FILENO);
    if (outputs.errors >= 0 && outputs.output_too)
        posix_spawn_file_actions_adddup2(&actions, outputs.errors, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_REPORTS_FD + 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (reports != outputs.reports && reports >= 0) close(reports);
    return pid;
}

// Collects a started child's reports and standard error until both close or
// `limit` passes, calling `on_line` for each report as it comes; then reaps it.
// A child past its limit is killed, with its threads' stacks in the result.
inline ChildResult collect_child(pid_t pid, int reports, int errors,
                                 const std::function<void(pid_t, const std::string&)>& on_line,
                                 std::chrono::seconds limit) {
    ChildResult result;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{reports, POLLIN, 0}, {errors, POLLIN, 0}};
    int open_fds = 0;
    for (const auto& fd : fds) open_fds += fd.fd >= 0;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            result.timed_out = true;
            result.stderr_text += threads_of(pid);
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (auto& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open_fds;
                continue;
            }
            if (fd.fd == errors) {
                result.stderr_text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                result.lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                if (on_line) on_line(pid, result.lines.back());
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

// Runs another program to its end: its standard output and error are the
// result's text.
inline ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                               std::chrono::seconds limit) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn_program(argv.at(0), argv, extra_env, {-1, output[1], true});
    close(output[1]);
    if (pid < 0) {
        close(output[0]);
        return {};
    }
    return collect_child(pid, -1, output[0], {}, limit);
}

// Runs `body` in a child (which may end the process itself) and collects its
// reports and stderr, calling `on_line` for each report as it comes. In the
// child, this call runs the body and ends the process; a call before it
// returns an empty result at once. `extra_env` ("NAME=value") reaches the
// child's environment.
inline ChildResult run_in_child(const std::function<void()>& body,
                                const std::function<void(pid_t, const std::string&)>& on_line = {},
                                std::chrono::seconds limit = 300s,
                                const std::vector<std::string>& extra_env = {}) {
    ChildCalls& calls = child_calls();
    const int number = ++calls.made;
    if (in_child_role()) {
        if (number != calls.own) return {};
        try {
            body();
        } catch (const std::exception& e) {
            report(std::string("exception: ") + e.what());
        }
        _exit(0);
    }
    // A child whose main did not take its role would run the test again as
    // a parent, and so on without end.
    if (std::getenv(CHILD_CALL_VARIABLE))
        throw std::logic_error("a child process that never took its role (see take_child_role)");
    int reports[2], errors[2];
    if (pipe2(reports, O_CLOEXEC) != 0) return {};
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(reports[0]);
        close(reports[1]);
        return {};
    }
    // The image this process runs, even if its file was replaced since.
    std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), calls.arguments.begin(), calls.arguments.end());
    std::vector<std::string> env = extra_env;
    env.push_back(std::string(CHILD_CALL_VARIABLE) + "=" + std::to_string(number));
    const pid_t pid = spawn_program("/proc/self/exe", argv, env, {reports[1], errors[1], false});
    close(reports[1]);
    close(errors[1]);
    if (pid < 0) {
        close(reports[0]);
        close(errors[0]);
        return {};
    }
    return collect_child(pid, reports[0], errors[0], on_line, limit);
}

}  // namespace tw::test
