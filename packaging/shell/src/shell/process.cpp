#include "shell/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace tw::shell {

namespace {

SpawnError os_error(int err) { return SpawnError{os_error_text(err)}; }

// Our environment with the overrides put in place of same-named entries,
// the new names appended in their given order.
std::vector<std::string> child_environment(const Command& cmd) {
    std::map<std::string, std::string> overrides(cmd.env_overrides.begin(),
                                                 cmd.env_overrides.end());
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && overrides.count(name) != 0) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : cmd.env_overrides) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
}

// 0 or the error number; `sources` are the standard descriptors, all at 3 or
// above (-1: inherit).
int spawn_untied(const Command& cmd, char** argv, char** envp, const int sources[3],
                 pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int k = 0; k < 3; ++k)
        if (sources[k] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[k], k);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
    // A session of its own keeps a terminal's Ctrl+C and hangup, meant for
    // the shell, off the child; only the shell decides when the server ends.
    // Nothing that we or our launcher ignore or block is handed on.
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    sigset_t every, none;
    sigfillset(&every);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attrs, &every);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                         POSIX_SPAWN_SETSIGMASK);
    // A program with a slash is taken as it stands; a bare name is looked
    // up on our PATH.
    const int rc = posix_spawnp(pid, cmd.program.c_str(), &actions, &attrs, argv, envp);
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// The parent-death signal needs a step between fork and exec, which
// posix_spawn has no room for. Between the two only async-signal-safe calls
// are made; an exec failure comes back through a close-on-exec pipe.
int fork_tied_to_this_thread(const Command& cmd, char** argv, char** envp, const int sources[3],
                             pid_t* pid_out) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    // No handler of ours may run in the child before the exec resets it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    const char* cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
                current.sa_handler != SIG_IGN)
                sigaction(sig, &default_action, nullptr);
        }
        int err = 0;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
        if (err == 0 && getppid() != parent) _exit(127);  // we are gone already
        for (int k = 0; k < 3 && err == 0; ++k)
            if (sources[k] >= 0 && dup2(sources[k], k) < 0) err = errno;
        // Closed at the exec, as posix_spawn's closefrom would; the report
        // pipe stays open until then.
        if (err == 0) close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (err == 0 && cwd != nullptr && chdir(cwd) != 0) err = errno;
        if (err == 0) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            execvpe(argv[0], argv, envp);
            err = errno;
        }
        [[maybe_unused]] const ssize_t sent = write(report[1], &err, sizeof err);
        _exit(127);
    }
    const int fork_error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (fork_error != 0) {
        close(report[0]);
        return fork_error;
    }
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        wait_for(pid);
        return exec_error;
    }
    *pid_out = pid;
    return 0;
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

std::optional<SpawnError> spawn_command(const Command& cmd, int stdin_fd, int stdout_fd,
                                        int stderr_fd, pid_t* pid_out) {
    // Sources below 3 are lifted first, so that one dup2 cannot overwrite
    // another's source.
    int sources[3] = {stdin_fd, stdout_fd, stderr_fd};
    int lifted[3] = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
        if (sources[k] >= 0 && sources[k] < 3) {
            lifted[k] = fcntl(sources[k], F_DUPFD_CLOEXEC, 3);
            if (lifted[k] < 0) {
                const int err = errno;
                for (int fd : lifted)
                    if (fd >= 0) close(fd);
                return os_error(err);
            }
            sources[k] = lifted[k];
        }
    }

    std::vector<std::string> argv_items{cmd.program};
    argv_items.insert(argv_items.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env_items = child_environment(cmd);
    std::vector<char*> argv = c_array(argv_items);
    std::vector<char*> envp = c_array(env_items);

    pid_t pid = 0;
    const int rc = cmd.ends_with_starter
                       ? fork_tied_to_this_thread(cmd, argv.data(), envp.data(), sources, &pid)
                       : spawn_untied(cmd, argv.data(), envp.data(), sources, &pid);
    for (int fd : lifted)
        if (fd >= 0) close(fd);
    if (rc != 0) return os_error(rc);
    if (pid_out != nullptr) *pid_out = pid;
    return std::nullopt;
}

std::optional<Captured> run_capture(const Command& cmd) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return std::nullopt;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(null_fd);
        return std::nullopt;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(null_fd);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto error = spawn_command(cmd, null_fd, out_pipe[1], err_pipe[1], &pid);
    close(null_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Captured captured;
    if (!error) drain(out_pipe[0], err_pipe[0], captured.out, captured.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (error) return std::nullopt;
    captured.wait_status = wait_for(pid);
    return captured;
}

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    Command cmd;
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    pid_t pid = 0;
    if (spawn_command(cmd, -1, -1, -1, &pid)) return;
    reap_when_ended(pid);
}

void reap_when_ended(pid_t pid) {
    try {
        std::thread([pid] { wait_for(pid); }).detach();
    } catch (...) {
        // No thread to reap it: it stays a zombie until we exit, which is harmless.
    }
}

void kill_process(std::uint32_t pid) {
    // Never 0 or a negative id: those would reach a whole process group.
    if (pid < 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace tw::shell
