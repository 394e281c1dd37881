/*
 * Tests the hardware check, which runs a bundle's python3 runtime and keeps the first 'Verdict:'
 * line of its stdout in the shared state's hw_line. FakeBundle puts a shell script where the
 * runtime belongs, so each test sets the output and exit status and can have the script record its
 * arguments, working folder and stdin. The tests cover verdict_line's trimming, the command line,
 * what is kept on failure, not waiting on unrelated children that hold inherited pipes, and the
 * threaded start.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "sandbox.hpp"
#include "shell/hardware_check.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;
using tw::test::TempDir;
using tw::test::write_file;

// Declared for the posix_spawn call below, which is given the environment explicitly.
extern char** environ;

namespace {

// A bundle whose runtime is a shell script standing in for python3.
struct FakeBundle {
    TempDir dir;
    std::string resources() const { return dir / "Resources"; }
    std::string support() const { return dir / "support"; }

    explicit FakeBundle(const std::string& script) {
        std::filesystem::create_directories(resources() + "/app/backend");
        // An empty script installs no runtime, which gives the missing-runtime case.
        if (script.empty()) return;
        const std::string runtime = resources() + "/runtime/bin/python3";
        write_file(runtime, "#!/bin/sh\n" + script);
        chmod(runtime.c_str(), 0755);
    }

    // Seeds hw_line with `before`, runs the check synchronously and returns hw_line, so a test can
    // see whether the check replaced it.
    std::string run_check(const std::string& before = "") {
        auto shared = make_shared_state(8877);
        shared->lock()->hw_line = before;
        run_hardware_check(resources(), support(), shared);
        return shared->lock()->hw_line;
    }
};

}  // namespace

TEST(HardwareCheck, FirstVerdictLineTrimmed) {
    struct Case {
        std::string output;
        std::optional<std::string> verdict;
    };
    // Leading spaces and trailing CR, NBSP and em space are cut; text before 'Verdict:' on its
    // line stays; only that exact spelling matches; the first match wins; an invalid byte becomes
    // U+FFFD.
    const Case cases[] = {
        {"Processor: 8 cores\n  Verdict: fast enough \r\nDone.\n", "Verdict: fast enough"},
        {"hw> Verdict: prefix kept\n", "hw> Verdict: prefix kept"},
        {"Verdict: first\nVerdict: second\n", "Verdict: first"},
        {"\u00a0Verdict: no newline at the end\u2003", "Verdict: no newline at the end"},
        {"verdict: lower case\nVERDICT: upper\nVerdict :spaced\n", std::nullopt},
        {"bad \xff byte Verdict: kept\n", "bad \xef\xbf\xbd byte Verdict: kept"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(verdict_line(c.output), c.verdict);
    }
}

TEST(HardwareCheck, RunsTheServersRuntimeWithTheFiveArguments) {
    TempDir record;
    // The script writes its arguments one per line, its working folder, and the status of reading
    // a line from stdin.
    FakeBundle bundle("printf '%s\\n' \"$@\" > " + record / "argv" +
                      "\npwd > " + record / "cwd" + "\nread line; echo \"stdin:$?\" > " +
                      record / "stdin" + "\necho \"Verdict: ok\"\n");
    EXPECT_EQ(bundle.run_check(), "Verdict: ok");
    EXPECT_EQ(tw::test::read_file(record / "argv"),
              "-m\nvelmora.hwcheck\n--quick\n--data\n" + bundle.support() + "/data\n");
    EXPECT_EQ(tw::test::read_file(record / "cwd"), bundle.resources() + "/app/backend\n");
    // read returns 1 at end of input.
    EXPECT_EQ(tw::test::read_file(record / "stdin"), "stdin:1\n") << "stdin is the null device";
    const Command cmd = hardware_check_command(bundle.resources(), bundle.support());
    EXPECT_EQ(cmd.program, bundle.resources() + "/runtime/bin/python3");
}

TEST(HardwareCheck, SilentOnEveryFailure) {
    struct Case {
        const char* name;
        std::string script;
        std::string hw_line;
    };
    // A verdict on stderr, or none at all, leaves 'before' in place; a verdict on stdout is kept
    // even when the runtime then exits with 3.
    const Case cases[] = {
        {"verdict only on stderr", "echo 'Verdict: hidden' >&2\n", "before"},
        {"no verdict line", "echo 'all fine'\n", "before"},
        {"non-zero exit after a verdict", "echo 'Verdict: stored'\nexit 3\n", "Verdict: stored"},
        {"runtime missing", "", "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBundle bundle(c.script);
        EXPECT_EQ(bundle.run_check("before"), c.hw_line);
    }
}

// A program started elsewhere in the process at the same moment (by any
// means, here a bare posix_spawn that closes nothing) must not keep the
// check's output pipes open: the verdict would wait for that program's end.
TEST(HardwareCheck, VerdictArrivesWhileAConcurrentlyStartedChildLivesOn) {
    FakeBundle bundle("sleep 0.2\necho 'Verdict: raced'\n");
    std::mutex pids_mutex;
    std::vector<pid_t> sleepers;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto shared = make_shared_state(8877);
        std::atomic<bool> checking{true};
        // Starts a 60-second sleep every 5 ms while the check runs; each one inherits every
        // descriptor of this process that is not marked close-on-exec at that moment.
        std::thread spawner([&] {
            while (checking.load()) {
                char arg0[] = "sleep", arg1[] = "60";
                char* argv[] = {arg0, arg1, nullptr};
                pid_t pid = 0;
                if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) {
                    std::lock_guard<std::mutex> lock(pids_mutex);
                    sleepers.push_back(pid);
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        auto check = std::async(std::launch::async, [&] {
            run_hardware_check(bundle.resources(), bundle.support(), shared);
        });
        const bool finished = check.wait_for(20s) == std::future_status::ready;
        checking.store(false);
        spawner.join();
        // After a hang, killing the sleepers closes any inherited pipe ends, so the check can
        // finish before check.wait().
        if (!finished) {
            std::lock_guard<std::mutex> lock(pids_mutex);
            for (pid_t pid : sleepers) kill(pid, SIGKILL);
        }
        check.wait();
        EXPECT_TRUE(finished) << "the check waited for an unrelated child";
        EXPECT_EQ(shared->lock()->hw_line, "Verdict: raced");
    }
    // The sleepers from every round are killed and reaped here.
    for (pid_t pid : sleepers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST(HardwareCheck, StartsOnItsOwnThreadAndReportsLater) {
    FakeBundle bundle("echo 'Verdict: from the thread'\n");
    auto shared = make_shared_state(8877);
    EXPECT_EQ(start_hardware_check(bundle.resources(), bundle.support(), shared), std::nullopt);
    // The verdict arrives later on the check's own thread, so hw_line is polled until it is
    // filled.
    tw::test::wait_until([&] { return !shared->lock()->hw_line.empty(); });
    EXPECT_EQ(shared->lock()->hw_line, "Verdict: from the thread");
}
