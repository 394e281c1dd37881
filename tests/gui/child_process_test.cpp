// A window child starts from a fresh image of the test program and runs its
// own call's body, whatever the test process's other threads hold meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "gui/child_process.hpp"

namespace tw::test {
namespace {

std::mutex HELD_BY_ANOTHER_THREAD;

// This process's arguments after the program's own name.
std::string own_arguments() {
    std::string text = read_file("/proc/self/cmdline");
    text.erase(0, text.find('\0') + 1);
    if (!text.empty()) text.pop_back();  // the last argument's end
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

TEST(ChildProcess, EachCallRunsItsOwnBodyInAFreshRunOfTheTest) {
    // Only the test's own process has the holding thread: a child runs the
    // test again in a process of its own.
    std::promise<void> release;
    std::optional<std::thread> holder;
    if (!in_child_role()) {
        std::promise<void> taken;
        holder.emplace([&] {
            std::lock_guard lock(HELD_BY_ANOTHER_THREAD);
            taken.set_value();
            release.get_future().wait();
        });
        taken.get_future().wait();
    }
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        // A fork would copy the lock held, and no thread to let it go.
        const auto result = run_in_child(
            [call] {
                std::lock_guard lock(HELD_BY_ANOTHER_THREAD);
                const bool private_reports = (fcntl(REPORT_FD, F_GETFD) & FD_CLOEXEC) != 0;
                report("call " + std::to_string(call) + " of " + own_arguments());
                report(std::string("what it starts inherits ") +
                       (std::getenv(CHILD_CALL_VARIABLE) ? "its role" : "no role") + " and " +
                       (private_reports ? "no reports" : "its reports"));
            },
            {}, 60s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
        EXPECT_EQ(result.lines,
                  (std::vector<std::string>{
                      "call " + std::to_string(call) +
                          " of --gtest_filter=ChildProcess.EachCallRunsItsOwnBodyInAFreshRunOfTheTest",
                      "what it starts inherits no role and no reports"}));
    }
    if (holder) {
        release.set_value();
        holder->join();
    }
}

}  // namespace
}  // namespace tw::test
