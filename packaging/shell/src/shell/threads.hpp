// Detached worker threads that can never let an exception escape.
#pragma once

#include <functional>

namespace tw::shell {

// Starts `body` on a detached, unnamed thread with the default stack size.
// An exception that leaves `body` is caught, reported on one line of standard
// error, and ends that thread only. A thread that cannot be started stops the
// program with "failed to spawn thread: <system error>".
void spawn_detached(std::function<void()> body);

// The same, for work whose loss is harmless: false when no thread could be started.
bool try_spawn_detached(std::function<void()> body);

}  // namespace tw::shell
