// A session bus of the test's own, with no activatable services: nothing on
// it answers unless the test puts it there, and no real desktop service can
// be started by a call the code under test makes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace tw::test {

class PrivateSessionBus {
public:
    // Its socket and configuration go in a new folder inside `parent`.
    explicit PrivateSessionBus(const std::string& parent) {
        std::string pattern = parent + "/tw-bus-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        dir_ = pattern;
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>\n"
                                 "<listen>unix:dir=" << dir_ << "</listen><auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int address_pipe[2];
        if (pipe2(address_pipe, O_CLOEXEC) != 0) return;
        // The daemon prints its address once it listens: that line is the readiness.
        const std::string config_arg = "--config-file=" + config;
        const char* argv[] = {"dbus-daemon", "--nofork", config_arg.c_str(), "--print-address=3", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, address_pipe[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string daemon_log = dir_ + "/daemon.log";  // its complaints stay out of the test's
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemon_log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(address_pipe[1]);
        address_ = read_line(address_pipe[0]);
        close(address_pipe[0]);
    }

    ~PrivateSessionBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not come up.
    const std::string& address() const { return address_; }

private:
    static std::string read_line(int fd) {
        std::string line;
        pollfd wait_for{fd, POLLIN, 0};
        while (poll(&wait_for, 1, 30000) > 0) {
            char c;
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    std::string dir_, address_;
    pid_t pid_ = -1;
};

}  // namespace tw::test
