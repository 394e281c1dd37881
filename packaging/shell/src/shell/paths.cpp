#include "shell/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "shell/process.hpp"
#include "shell/state.hpp"
#include "shell/text.hpp"
#include "shell/timing.hpp"

namespace tw::shell {

namespace {

// An environment value as text: unset or not UTF-8 counts as empty.
std::string env_text(const char* value) {
    if (value == nullptr || !utf8_valid(value)) return {};
    return value;
}

std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The path without its last component; nothing for "/" or a bare name.
std::optional<std::string> parent_dir(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (p == "/" || slash == std::string::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
}

}  // namespace

std::string join_path(const std::string& base, const std::string& part) {
    if (base.empty()) return part;
    if (base.back() == '/') return base + part;
    return base + "/" + part;
}

std::string compute_support_dir(const char* support_env, const char* home_env,
                                const std::string& cwd) {
    std::string dir = env_text(support_env);
    if (dir.empty()) dir = join_path(env_text(home_env), "Library/Application Support/Tarnwick");
    if (dir.front() != '/' && !cwd.empty()) dir = join_path(cwd, dir);
    return dir;
}

std::string support_dir() {
    // A function-local static: computed exactly once, late askers wait.
    static const std::string SUPPORT_DIR =
        compute_support_dir(std::getenv("TARNWICK_SUPPORT"), std::getenv("HOME"), current_dir());
    return SUPPORT_DIR;
}

std::string log_file_path() {
    return join_path(env_text(std::getenv("HOME")), "Library/Logs/Tarnwick.log");
}

void append_log_line(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write keeps the line whole among the server's own appends.
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

std::optional<std::string> resources_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    const auto parent = parent_dir(std::string(buf, static_cast<std::size_t>(n)));
    if (!parent) return std::nullopt;
    const auto grandparent = parent_dir(*parent);
    if (!grandparent) return std::nullopt;
    return join_path(*grandparent, "Resources");
}

std::string read_device_token() { return read_device_token_in(support_dir()); }

std::string read_device_token_in(const std::string& support) {
    return read_trimmed_text(join_path(support, "appdata/device_token.txt"));
}

std::string read_trimmed_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return {};
        }
    }
    ::close(fd);
    if (!utf8_valid(bytes)) return {};
    return std::string(trim_ws(bytes));
}

std::uint64_t log_size() {
    struct stat st {};
    if (stat(log_file_path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t unix_now() { return real_timing().unix_now(); }

Command server_command(const std::string& resources, const std::string& support) {
    Command cmd;
    cmd.program = join_path(resources, "runtime/bin/python3");
    cmd.cwd = join_path(resources, "app/backend");
    cmd.env_overrides = {
        {"VELMORA_HOME", support},
        {"VELMORA_APP_DATA", join_path(support, "appdata")},
        {"VELMORA_DATA_ROOT", join_path(support, "data")},
        {"VELMORA_STATIC", join_path(resources, "app/frontend/dist")},
        {"PYTHONPATH", join_path(resources, "app/backend")},
        {"HF_HUB_DISABLE_TELEMETRY", "1"},
        {"VELMORA_SESSION_HOURS", "720"},
        {"MPLBACKEND", "Agg"},
    };
    return cmd;
}

std::optional<int> Child::try_wait() const {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    return std::nullopt;
}

std::variant<Child, SpawnError> spawn_server(const std::string& resources,
                                             const std::string& support,
                                             std::uint16_t port) {
    Command cmd = server_command(resources, support);
    cmd.args = {"-m", "uvicorn", "velmora.main:app", "--host", "127.0.0.1", "--port",
                std::to_string(port)};

    // Owner-only: the server's access log may carry the device token.
    int out_fd = open(log_file_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The second descriptor lies at 3 or above; spawn_command lifts any
    // source below 3 itself, so closed standard streams cannot collide.
    int err_fd = out_fd >= 0 ? fcntl(out_fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (err_fd < 0 && out_fd >= 0) {
        close(out_fd);
        out_fd = -1;
    }

    pid_t pid = 0;
    const auto error = spawn_command(cmd, -1, out_fd, err_fd, &pid);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    if (error) return *error;
    CHILD_PID.store(static_cast<std::uint32_t>(pid));
    return Child{pid};
}

}  // namespace tw::shell
