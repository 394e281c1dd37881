#include "shell/startup.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "shell/eviction.hpp"
#include "shell/hardware_check.hpp"
#include "shell/log_excerpt.hpp"
#include "shell/model_copy.hpp"
#include "shell/process.hpp"
#include "shell/sign_in.hpp"
#include "shell/text.hpp"

namespace tw::shell {

namespace {

constexpr const char* STARTING = "Starting the workspace server\u2026";
constexpr const char* FIRST_BOOT = "Still starting \u2014 the first boot takes the longest\u2026";
constexpr const char* SLOW_MACHINE =
    "Still starting \u2014 this computer is taking longer than usual\u2026";
constexpr const char* COPYING_MODELS = "Preparing search models (one-time copy)\u2026";
constexpr const char* COULD_NOT_START = "The server could not start: ";

bool found(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "two" below 150 s, else the whole minute nearest to e (halves round up).
std::string give_up_minutes(std::uint64_t e) {
    if (e + 30 < 180) return "two";
    return std::to_string((e + 30) / 60);
}

std::string end_reason(const ChildEnd& end) {
    if (!end.wait_status) return "exit code unknown";
    const int wait_status = *end.wait_status;
    if ((wait_status & 0x7f) != 0) return "stopped by the system";
    return "exit code " + std::to_string((wait_status >> 8) & 0xff);
}

// Stops the run with a sentence the user sees and one line for whoever reads
// the shell's own output.
void internal_fault(const SharedRef& shared, const std::string& message, std::string sentence) {
    std::fprintf(stderr, "tarnwick: %s\n", message.c_str());
    set_error_text(shared, std::move(sentence));
}

class Sequence {
public:
    Sequence(SharedRef shared, std::uint16_t port, const StartupIo& io)
        : shared_(std::move(shared)), port_(port), io_(io) {}

    void run() {
        support_ = io_.support_dir();
        log_path_ = io_.log_file_path();
        {
            auto guard = shared_->lock();
            if (!guard.poisoned()) guard->log_path = utf8_lossy(log_path_);
        }
        // The server keeps the device token in appdata: ours alone on every
        // road, an adopted server's included, which an older build or a
        // restored backup may have left open.
        make_private_if_ours(appdata_dir());
        if (io_.health_ok(port_)) {
            const PeerOwner owner = io_.port_owner(port_);
            if (owner == PeerOwner::Ours) return adopt();
            if (auto refusal = refusal_text(owner, port_)) return set_error_text(shared_, *refusal);
            // Gone since it answered: start our own.
        }
        const std::optional<std::string> resources = io_.resources_dir();
        const std::size_t log_slash = log_path_.rfind('/');
        if (!resources || log_slash == std::string::npos) {
            internal_fault(shared_, "own path: the executable's folder could not be found",
                           std::string(COULD_NOT_START) +
                               "the shell could not find its own program folder.");
            return;
        }
        resources_ = *resources;

        const bool first = !found(join_path(support_, "appdata/machine_id.txt"));
        {
            auto guard = shared_->lock();
            if (!guard.poisoned()) guard->first_run = first;
        }
        create_private_folders(appdata_dir());
        create_private_folders(join_path(support_, "data"));
        create_private_folders(log_path_.substr(0, log_slash == 0 ? 1 : log_slash));
        copy_models_once();
        if (first && !QUITTING.load()) {
            if (auto failure = io_.start_hardware_check(resources_, support_, shared_)) {
                internal_fault(shared_, "failed to spawn thread: " + *failure,
                               std::string(COULD_NOT_START) +
                                   "the hardware check could not be started (" + *failure + ").");
                return;
            }
        }
        if (!launch()) return;
        wait();
    }

private:
    std::string appdata_dir() const { return join_path(support_, "appdata"); }

    // A server of an earlier shell may still append to a log left open to
    // others, and its access lines carry the token: the log becomes ours
    // alone before the token is sent. A mode that cannot be changed never
    // stops the adoption.
    void adopt() {
        if (auto failure = make_log_private_if_ours(log_path_))
            std::fprintf(stderr, "tarnwick: the log %s could not be made private (%s)\n",
                         log_path_.c_str(), failure->c_str());
        io_.sign_in(shared_, port_);
    }

    void copy_models_once() {
        const std::string target = join_path(support_, "data/models");
        const std::string source = join_path(resources_, "models");
        if (found(target) || !found(source)) return;
        set_status_text(shared_, COPYING_MODELS);
        install_models(source, target);
    }

    // The first launch also fixes the start offset of the log excerpts.
    bool launch() {
        if (QUITTING.load()) return false;  // a quit under way: start nothing new
        set_status_text(shared_, STARTING);
        if (!child_started_) start_offset_ = io_.log_size();
        const std::uint32_t previous = CHILD_PID.load();
        auto started = io_.spawn_server(resources_, support_, port_);
        if (auto* error = std::get_if<SpawnError>(&started)) {
            set_error_text(shared_, COULD_NOT_START + error->text);
            return false;
        }
        child_ = std::get<Child>(started);
        child_started_ = true;
        if (!child_.log_failure.empty())
            std::fprintf(stderr,
                         "tarnwick: the log %s could not be opened (%s); the server's output "
                         "is discarded\n",
                         log_path_.c_str(), child_.log_failure.c_str());
        if (QUITTING.load()) {
            end_child_of_a_quit();
            return false;
        }
        // Not quitting: no quit can have taken the previous id, so it is ours.
        if (previous != 0) reap_previous(Child{static_cast<pid_t>(previous), {}});
        return true;
    }

    // The server of an earlier launch (one that crashed before a recovery,
    // or one given up on) is ours to reap: at once when it has ended, else
    // when it ends.
    void reap_previous(const Child& previous) {
        if (io_.try_wait(previous))
            io_.wait_for_end(previous);
        else
            io_.reap_when_ended(previous);
    }

    // The id is cleared before the child is reaped: until then no other
    // process can have it, so a quit that took it first kills only our
    // zombie. Its kill may still be on the way, so such a child is left to
    // the exit.
    void reap_ended_child() {
        std::uint32_t ours = static_cast<std::uint32_t>(child_.pid);
        if (CHILD_PID.compare_exchange_strong(ours, 0)) io_.wait_for_end(child_);
    }

    // The log's last lines, or why there are none to show.
    std::string excerpt() const {
        if (!child_.log_failure.empty())
            return log_failure_message(log_path_, child_.log_failure);
        return io_.log_tail_message(start_offset_);
    }

    // A quit that began during the spawn may have taken CHILD_PID before it
    // held this child, and then nobody would tell it to quit or end it. When
    // the id is still ours we end it; when the quit took it, the quit ends
    // it. Either way we reap it only after the kill, so no id is reused
    // under a kill still to come.
    void end_child_of_a_quit() {
        std::uint32_t ours = static_cast<std::uint32_t>(child_.pid);
        if (CHILD_PID.compare_exchange_strong(ours, 0)) io_.kill_process(ours);
        io_.wait_for_end(child_);
    }

    void wait() {
        const MonoTime launched_at = io_.mono_now();
        std::uint64_t last_size = io_.log_size();
        MonoTime quiet_since = io_.mono_now();
        bool relaunched = false;
        for (;;) {
            io_.sleep(std::chrono::seconds(1));
            if (QUITTING.load()) return;
            if (io_.health_ok(port_)) {
                // Another user's answer is waited out: our own server then
                // ends on the port conflict, which tells the user below.
                const PeerOwner owner = io_.port_owner(port_);
                if (owner == PeerOwner::Ours) return io_.sign_in(shared_, port_);
                if (owner == PeerOwner::Unknown)
                    return set_error_text(shared_, unknown_owner_text(port_));
            }
            const std::uint64_t e = whole_seconds(launched_at, io_.mono_now());
            if (e == 20) set_status_text(shared_, FIRST_BOOT);
            const std::uint64_t size = io_.log_size();
            if (size != last_size) {
                last_size = size;
                quiet_since = io_.mono_now();
            }
            const std::optional<ChildEnd> end = io_.try_wait(child_);
            if (!end) {
                if (e < 120) continue;
                if (e >= 360 || whole_seconds(quiet_since, io_.mono_now()) > 89) {
                    set_error_text(shared_, "The server did not answer after " + give_up_minutes(e) +
                                                " minutes." + excerpt());
                    return;
                }
                if (e == 120) set_status_text(shared_, SLOW_MACHINE);
                continue;
            }
            reap_ended_child();
            // Without the log, a port conflict cannot be told.
            if (relaunched || !child_.log_failure.empty() ||
                !port_conflict_in_log(io_.log_tail(start_offset_, 30))) {
                return ended(*end);
            }
            // Only an older copy of our own user's is asked to leave.
            if (auto refusal = refusal_text(io_.port_owner(port_), port_))
                return set_error_text(shared_, *refusal);
            const bool port_free = io_.evict_port_holder(shared_, port_);
            if (QUITTING.load()) return;  // the quit decides what is left; nothing is shown
            if (!port_free) return ended(*end);
            if (!launch()) return;
            relaunched = true;
        }
    }

    void ended(const ChildEnd& end) {
        set_error_text(shared_,
                       "The server stopped as it started (" + end_reason(end) + ")." + excerpt());
    }

    SharedRef shared_;
    std::uint16_t port_;
    const StartupIo& io_;
    std::string support_;
    std::string log_path_;
    std::string resources_;
    std::uint64_t start_offset_ = 0;
    Child child_;
    bool child_started_ = false;
};

}  // namespace

const StartupIo& real_startup_io() {
    static const StartupIo io{
        [] { return real_timing().mono_now(); },
        [](std::chrono::milliseconds d) { real_timing().sleep(d); },
        [](std::uint16_t port) { return health_ok(port); },
        [](std::uint16_t port) { return port_owner(port); },
        [] { return support_dir(); },
        [] { return log_file_path(); },
        [] { return resources_dir(); },
        [] { return log_size(); },
        [](const std::string& resources, const std::string& support, std::uint16_t port) {
            return spawn_server(resources, support, port);
        },
        [](const Child& child) { return child.try_wait(); },
        [](std::uint64_t start, std::size_t n) { return log_tail(start, n); },
        [](std::uint64_t start) { return log_tail_message(start); },
        [](const SharedRef& shared, std::uint16_t port) { return evict_port_holder(shared, port); },
        [](const SharedRef& shared, std::uint16_t port) { sign_in(shared, port); },
        [](const std::string& resources, const std::string& support, const SharedRef& shared) {
            return start_hardware_check(resources, support, shared);
        },
        [](std::uint32_t pid) { kill_process(pid); },
        [](const Child& child) { wait_for(child.pid); },
        [](const Child& child) { reap_when_ended(child.pid); },
    };
    return io;
}

void start_server(SharedRef shared, std::uint16_t port) {
    start_server(std::move(shared), port, real_startup_io());
}

void start_server(SharedRef shared, std::uint16_t port, const StartupIo& io) {
    try {
        Sequence(shared, port, io).run();
    } catch (const std::exception& e) {
        try {
            internal_fault(shared, std::string("start-up failed: ") + e.what(),
                           std::string(COULD_NOT_START) + "an internal error stopped the start-up (" +
                               e.what() + ").");
        } catch (...) {
        }
    } catch (...) {
        try {
            internal_fault(shared, "start-up failed", std::string(COULD_NOT_START) +
                                                          "an internal error stopped the start-up.");
        } catch (...) {
        }
    }
}

}  // namespace tw::shell
