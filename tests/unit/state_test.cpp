#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/state.hpp"

using namespace tw::shell;

TEST(State, NewRecordHoldsItsInitialValues) {
    auto shared = make_shared_state(8080);
    auto g = shared->lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_FALSE(g->ready);
    EXPECT_FALSE(g->first_run);
    EXPECT_FALSE(g->stopped);
    EXPECT_EQ(g->restarts, 0u);
    EXPECT_EQ(g->port, 8080);
    EXPECT_EQ(g->phase, "Checking the workspace\u2026");
    for (const std::string* text : {&g->setup_code, &g->code_path, &g->hw_line, &g->error,
                                    &g->open_url, &g->log_path})
        EXPECT_TRUE(text->empty());
}

namespace {
void poison(const SharedRef& shared) {
    try {
        auto g = shared->lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
}
}  // namespace

TEST(State, HolderThatUnwindsPoisonsTheLockForGood) {
    auto shared = make_shared_state(8877);
    set_status_text(shared, "Before.");
    poison(shared);
    EXPECT_TRUE(shared->is_poisoned());
    set_status_text(shared, "After.");
    set_error_text(shared, "Lost.");
    auto g = shared->lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(g->phase, "Before.");
    EXPECT_TRUE(g->error.empty());
}

TEST(State, PoisonedLockReadsAsNotReady) {
    auto shared = make_shared_state(8877);
    shared->lock()->ready = true;
    EXPECT_TRUE(read_ready(shared));
    poison(shared);
    EXPECT_FALSE(read_ready(shared));
}

TEST(State, SetOnceKeepsTheFirstValueUnderRaces) {
    SetOnce<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&cell, i] { cell.set("value " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    ASSERT_NE(cell.get(), nullptr);
    const std::string first = *cell.get();
    EXPECT_FALSE(cell.set("later"));
    EXPECT_EQ(*cell.get(), first);
}
