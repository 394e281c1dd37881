// The shell's one shared record, its lock with a poisoned mark, the
// process-wide flags and the set-once cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace tw::shell {

inline constexpr std::uint16_t DEFAULT_PORT = 8877;

// Field order is also the key order of the status reply.
struct Shared {
    bool ready = false;
    bool first_run = false;
    std::string setup_code;
    std::string code_path;
    std::string hw_line;
    std::uint16_t port = 0;
    std::string error;
    std::string phase = "Checking the workspace\u2026";
    std::string open_url;
    bool stopped = false;
    std::uint32_t restarts = 0;
    std::string log_path;

    bool operator==(const Shared&) const = default;
};

// A mutex that remembers a holder that unwound with an exception: C++ has no
// lock poisoning, and the readers' safe defaults depend on it.
template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& m)
            : owner_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        bool poisoned() const { return owner_->poisoned_.load(); }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    Guard lock() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

using SharedCell = PoisonMutex<Shared>;
using SharedRef = std::shared_ptr<SharedCell>;

SharedRef make_shared_state(std::uint16_t port);

// Replace `phase` / `error`; skipped when the lock is poisoned.
void set_status_text(const SharedRef& shared, const std::string& text);
void set_error_text(const SharedRef& shared, std::string text);

// Reads `ready`; a poisoned lock reads as false.
bool read_ready(const SharedRef& shared);

// A cell that is filled once and never changes; later offers are dropped.
template <class T>
class SetOnce {
public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;
    ~SetOnce() { delete value_.load(); }

    bool set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (value_.load(std::memory_order_acquire)) return false;
        value_.store(new T(std::move(value)), std::memory_order_release);
        return true;
    }
    const T* get() const { return value_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<const T*> value_{nullptr};
};

// Process-wide flags; every access is sequentially consistent (the default).
inline std::atomic<bool> QUITTING{false};
inline std::atomic<bool> RESTART_IN_PROGRESS{false};
inline std::atomic<bool> CLOSE_PENDING{false};
inline std::atomic<std::uint64_t> FIRST_CLOSE_AT{0};
inline std::atomic<std::uint32_t> RECOVERY_COUNT{0};
inline std::atomic<std::uint32_t> CHILD_PID{0};

// Releases RESTART_IN_PROGRESS on every road out of a restart or recovery,
// an exception's included.
struct RestartFlagRelease {
    RestartFlagRelease() = default;
    RestartFlagRelease(const RestartFlagRelease&) = delete;
    RestartFlagRelease& operator=(const RestartFlagRelease&) = delete;
    ~RestartFlagRelease() { RESTART_IN_PROGRESS.store(false); }
};

}  // namespace tw::shell
