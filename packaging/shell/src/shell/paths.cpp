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

// The raw wait status that waitpid would have given for this end.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        case CLD_DUMPED: return info.si_status | 0x80;
        default: return info.si_status;
    }
}

// The server's access lines carry the device token, so a log of ours is
// made ours alone; older lines stay. Why it could not be, or nothing.
std::optional<std::string> make_owner_only(int fd, const struct stat& st) {
    if ((st.st_mode & 0777) == 0600 || fchmod(fd, 0600) == 0) return std::nullopt;
    return os_error_text(errno);
}

// Why a log cannot take the server's output, or nothing when it can.
std::optional<std::string> unusable_log(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return os_error_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (st.st_uid != geteuid()) return std::string("owned by another user");
    if (auto failure = make_owner_only(fd, st)) return failure;
    // Opened without blocking only for a FIFO's sake.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::nullopt;
}

// The log opened for appending, owner-only when ours; else the null device
// and why the log could not be used.
std::variant<int, SpawnError> open_output(const std::string& log_path, std::string& log_failure) {
    int fd = open(log_path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        log_failure = os_error_text(errno);
    } else if (auto failure = unusable_log(fd)) {
        log_failure = *failure;
        close(fd);
        fd = -1;
    }
    if (fd >= 0) return fd;
    // Never the shell's own streams: the output may carry the token.
    fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SpawnError{"the null device could not be opened: " + os_error_text(errno)};
    return fd;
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
    // Without blocking: a log path that is a FIFO nobody reads must not hold
    // the caller up (the open fails instead, and the line is lost).
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    // Another user's log is not written to, as the server's output is not.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
        // One write keeps the line whole among the server's own appends.
        [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    }
    close(fd);
}

void create_private_folders(const std::string& path) {
    // Each missing folder is made owner-only as it is created; one that
    // exists already, HOME among them, keeps its mode.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && folder.back() != '/') mkdir(folder.c_str(), 0700);
        if (end == std::string::npos) return;
    }
}

void make_private_if_ours(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(fd, 0700);
    close(fd);
}

std::optional<std::string> make_log_private_if_ours(const std::string& path) {
    // Not for writing: a FIFO nobody reads would refuse, and a missing log is
    // not created here.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> failure;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        failure = make_owner_only(fd, st);
    close(fd);
    return failure;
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

std::optional<ChildEnd> Child::try_wait() const {
    siginfo_t info{};
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // Reaped by someone else: it has ended, its status is lost.
    if (r < 0) return errno == ECHILD ? std::optional<ChildEnd>(ChildEnd{}) : std::nullopt;
    if (info.si_pid == 0) return std::nullopt;
    return ChildEnd{wait_status_of(info)};
}

std::variant<Child, SpawnError> spawn_server(const std::string& resources,
                                             const std::string& support,
                                             std::uint16_t port) {
    Command cmd = server_command(resources, support);
    cmd.args = {"-m", "uvicorn", "velmora.main:app", "--host", "127.0.0.1", "--port",
                std::to_string(port)};

    Child child;
    auto output = open_output(log_file_path(), child.log_failure);
    if (auto* error = std::get_if<SpawnError>(&output)) return *error;
    const int out_fd = std::get<int>(output);
    // spawn_command lifts a descriptor below 3 itself, so closed standard
    // streams cannot collide.
    const auto error = spawn_command(cmd, -1, out_fd, out_fd, &child.pid);
    close(out_fd);
    if (error) return *error;
    CHILD_PID.store(static_cast<std::uint32_t>(child.pid));
    return child;
}

}  // namespace tw::shell
