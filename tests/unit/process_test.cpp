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

// Alike whether the child may outlive its starter or not.
TEST(Process, RunCaptureCollectsBothStreamsWithEmptyInput) {
    for (const bool tied : {false, true}) {
        SCOPED_TRACE(tied ? "ends with its starter" : "independent");
        TempDir dir;
        Command cmd{"sh", {"-c", "cat; pwd; echo oops >&2; exit 3"}, {{"TW_UNIT_X", "y"}}, dir.path()};
        cmd.ends_with_starter = tied;
        const auto captured = run_capture(cmd);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->out, dir.path() + "\n");
        EXPECT_EQ(captured->err, "oops\n");
        ASSERT_TRUE(WIFEXITED(captured->wait_status));
        EXPECT_EQ(WEXITSTATUS(captured->wait_status), 3);

        EXPECT_FALSE(run_capture(Command{"tw-no-such-tool", {}, {}, {}, tied}).has_value());
    }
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

// A helper started to end with its starter (the hardware check) is killed
// when the thread that started it ends, and so at the latest with the shell.
TEST(Process, ChildTiedToItsStarterEndsWithThatThread) {
    pid_t pid = 0;
    std::thread starter([&pid] {
        Command cmd{"sleep", {"60"}, {}, {}};
        cmd.ends_with_starter = true;
        EXPECT_FALSE(spawn_command(cmd, -1, -1, -1, &pid));
    });
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended =
        tw::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the child outlived the thread that started it";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Process, TiedChildFailsToStartWithTheSystemsWords) {
    TempDir dir;
    struct Case {
        Command cmd;
        std::string error;
    };
    const Case cases[] = {
        {{"tw-no-such-tool", {}, {}, {}, true}, "No such file or directory (os error 2)"},
        {{"sh", {}, {}, dir / "no-such-folder", true}, "No such file or directory (os error 2)"},
        {{"/dev/null", {}, {}, {}, true}, "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd.program);
        pid_t pid = 0;
        const auto error = spawn_command(c.cmd, -1, -1, -1, &pid);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->text, c.error);
    }
}
