#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/state.hpp"
#include "shell/threads.hpp"

using namespace tw::shell;

// A body that fails while holding the lock ends its own thread only, and the
// lock keeps the mark that the readers' safe defaults depend on.
TEST(Threads, FailingBodyEndsOnlyItsThreadAndPoisonsAHeldLock) {
    auto shared = make_shared_state(8877);
    spawn_detached([shared] {
        auto guard = shared->lock();
        throw std::runtime_error("fails while holding the lock");
    });
    for (int i = 0; i < 2000 && !shared->is_poisoned(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(shared->is_poisoned());
    std::promise<int> later;
    spawn_detached([&later] { later.set_value(7); });
    EXPECT_EQ(later.get_future().get(), 7);
}
