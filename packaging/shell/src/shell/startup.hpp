// Bringing the local server up: adopt, prepare, launch, wait, sign in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "shell/state.hpp"
#include "shell/timing.hpp"

namespace tw::shell {

// Everything the sequence asks of clocks, the file system, the server and its
// process, so the 20 s, 120 s and 360 s roads can be walked in virtual time.
struct StartupIo {
    std::function<MonoTime()> mono_now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(std::uint16_t)> health_ok;
    std::function<PeerOwner(std::uint16_t)> port_owner;
    std::function<std::string()> support_dir;
    std::function<std::string()> log_file_path;
    std::function<std::optional<std::string>()> resources_dir;
    std::function<std::uint64_t()> log_size;
    std::function<std::variant<Child, SpawnError>(const std::string&, const std::string&,
                                                  std::uint16_t)>
        spawn_server;
    std::function<std::optional<ChildEnd>(const Child&)> try_wait;
    std::function<std::string(std::uint64_t, std::size_t)> log_tail;
    std::function<std::string(std::uint64_t)> log_tail_message;
    std::function<bool(const SharedRef&, std::uint16_t)> evict_port_holder;
    std::function<void(const SharedRef&, std::uint16_t)> sign_in;
    // Starts the hardware check on its own thread; the error text when the
    // thread cannot be started.
    std::function<std::optional<std::string>(const std::string&, const std::string&,
                                             const SharedRef&)>
        start_hardware_check;
    // Ending a child that was launched while a quit began: the guarded kill,
    // and the wait that reaps it (also of a child seen to have ended).
    std::function<void(std::uint32_t)> kill_process;
    std::function<void(const Child&)> wait_for_end;
    // A server of an earlier launch that still runs is reaped once it ends.
    std::function<void(const Child&)> reap_when_ended;
};

const StartupIo& real_startup_io();

// Runs to its end on the calling thread; reports only through `shared`.
// Never throws: an internal fault ends the run with an error sentence, so a
// restart or recovery that called it can release its flag and be retried.
void start_server(SharedRef shared, std::uint16_t port);
void start_server(SharedRef shared, std::uint16_t port, const StartupIo& io);

}  // namespace tw::shell
