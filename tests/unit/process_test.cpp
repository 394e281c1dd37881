#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/process.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using tw::test::read_file;
using tw::test::TempDir;

TEST(Process, RunCaptureCollectsBothStreamsWithEmptyInput) {
    TempDir dir;
    Command cmd{"sh", {"-c", "cat; pwd; echo oops >&2; exit 3"}, {{"TW_UNIT_X", "y"}}, dir.path()};
    const auto captured = run_capture(cmd);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->out, dir.path() + "\n");
    EXPECT_EQ(captured->err, "oops\n");
    ASSERT_TRUE(WIFEXITED(captured->wait_status));
    EXPECT_EQ(WEXITSTATUS(captured->wait_status), 3);

    EXPECT_FALSE(run_capture(Command{"tw-no-such-tool", {}, {}, {}}).has_value());
}

TEST(Process, KillProcessEndsTheGivenChild) {
    pid_t pid = 0;
    ASSERT_FALSE(spawn_command(Command{"sleep", {"30"}, {}, {}}, -1, -1, -1, &pid));
    kill_process(static_cast<std::uint32_t>(pid));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Process, DetachedProgramRunsWithoutBeingWaitedFor) {
    TempDir dir;
    const std::string mark = dir / "ran";
    start_detached({"sh", "-c", "echo done > \"$0\"", mark});
    tw::test::wait_until([&] { return read_file(mark) == "done\n"; });
    EXPECT_EQ(read_file(mark), "done\n");
}
