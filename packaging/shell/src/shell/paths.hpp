// Where the shell's files lie, and the server's command line and launch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tw::shell {

// Appends part after one "/" unless base is empty or already ends with "/".
std::string join_path(const std::string& base, const std::string& part);

// Computed once per process (absolute), then fixed.
std::string support_dir();
// The support directory rule on explicit inputs (nullptr: unset). A relative
// result is made absolute against cwd, so the server, which runs elsewhere,
// sees the same folder.
std::string compute_support_dir(const char* support_env, const char* home_env,
                                const std::string& cwd);
std::string log_file_path();
// Appends one whole line (with its line feed) to the log file at `path`; a
// failure to open or write, or a log of another user, loses the line.
void append_log_line(const std::string& path, const std::string& line);
// Creates the folder and every missing parent, each owner-only (0700); the
// mode of a folder that exists already is left as it is. Failures are ignored.
void create_private_folders(const std::string& path);
// Takes away others' access to an existing folder of ours; a folder of
// another user, or one that cannot be opened, is left alone.
void make_private_if_ours(const std::string& folder);
// Takes away others' access to an existing log of ours, keeping its lines;
// why it could not, or nothing. A log that is missing, another user's or not
// a file is left alone.
std::optional<std::string> make_log_private_if_ours(const std::string& path);
// The running executable's grandparent joined with "Resources"; nothing when
// the executable's own path cannot be found or is too shallow.
std::optional<std::string> resources_dir();
std::string read_device_token();
// The token file of the given support directory, trimmed; empty on any failure.
std::string read_device_token_in(const std::string& support);
// A small text file trimmed of white space; empty when missing, unreadable or
// not UTF-8.
std::string read_trimmed_text(const std::string& path);
std::uint64_t log_size();
std::uint64_t unix_now();

// A process still to be started.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_overrides;  // in order
    std::string cwd;
    // Killed when the thread that started it ends, and so at the latest with
    // the shell: for a helper that must not outlive us.
    bool ends_with_starter = false;
};

Command server_command(const std::string& resources, const std::string& support);

// How a child ended. The raw wait status is lost when another party reaped
// the child first, as the system does for a parent that ignores SIGCHLD.
struct ChildEnd {
    std::optional<int> wait_status;
};

// A launched child; dropping it neither ends nor reaps the child.
struct Child {
    pid_t pid = 0;
    // Why the log could not take the child's output, which then goes to the
    // null device; empty when it goes to the log.
    std::string log_failure;
    // Looks without reaping, so the id stays the child's until the caller
    // reaps it: nothing while it runs (or when the look itself fails).
    std::optional<ChildEnd> try_wait() const;
};

struct SpawnError {
    std::string text;  // e.g. "No such file or directory (os error 2)"
};

std::variant<Child, SpawnError> spawn_server(const std::string& resources,
                                             const std::string& support,
                                             std::uint16_t port);

}  // namespace tw::shell
