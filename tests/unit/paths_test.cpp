/*
 * Tests path rules, the owner-only permission helpers and server start-up. Pure functions such as
 * join_path, compute_support_dir and server_command are checked against tables, while spawn_server
 * runs a fake runtime script that dumps its arguments, working directory and environment into
 * dump.txt. EnvGuard sets a variable for one scope, so log_file_path, which reads HOME on each
 * call, follows it. FakeRuntime saves CHILD_PID in SetUp and restores it in TearDown because
 * spawn_server stores the new child's pid there. Tests that move descriptors 1 and 2 put them back
 * before asserting, so failure messages reach the real streams.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/paths.hpp"
#include "shell/process.hpp"
#include "shell/state.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using tw::test::EnvGuard;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_file;

TEST(Paths, JoinRule) {
    struct Case {
        std::string base, part, joined;
    };
    // A single trailing slash on the base is not doubled, an empty base gives the part alone, and
    // nothing is normalised beyond that.
    const std::vector<Case> cases = {
        {"/home/a", "Library/Logs", "/home/a/Library/Logs"},
        {"/home/a/", "Library/Logs", "/home/a/Library/Logs"},
        {"/", "Library", "/Library"},
        {"", "Library", "Library"},
        {"rel", "x", "rel/x"},
        {"/a//", "x", "/a//x"},  // only one slash is checked for
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined) << c.base;
}

TEST(Paths, SupportDirRuleIsAbsolute) {
    const char* none = nullptr;
    struct Case {
        const char* support;
        const char* home;
        std::string cwd, dir;
    };
    // A set, non-empty, valid-UTF-8 support value wins, made absolute against cwd when relative.
    // Otherwise HOME plus the fixed support subpath is used, where an unset, empty or invalid HOME
    // drops out, and a relative result is joined to cwd when there is one.
    const std::vector<Case> cases = {
        {"/data/tw", "/home/a", "/cwd", "/data/tw"},
        {"", "/home/a", "/cwd", "/home/a/Library/Application Support/Tarnwick"},
        {"\xFF\xFE", "/home/a/", "/cwd", "/home/a/Library/Application Support/Tarnwick"},
        {none, "/", "/cwd", "/Library/Application Support/Tarnwick"},
        {" ", "/home/a", "/cwd", "/cwd/ "},
        {"rel/dir", "/home/a", "/cwd/", "/cwd/rel/dir"},
        {none, none, "/cwd", "/cwd/Library/Application Support/Tarnwick"},
        {none, "", "/cwd", "/cwd/Library/Application Support/Tarnwick"},
        {none, "/ho\xC3\x28me", "/cwd", "/cwd/Library/Application Support/Tarnwick"},
        {none, "relhome", "/cwd", "/cwd/relhome/Library/Application Support/Tarnwick"},
        // No working directory to be had: the relative path is all there is.
        {none, none, "", "Library/Application Support/Tarnwick"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_support_dir(c.support, c.home, c.cwd), c.dir)
            << (c.support ? c.support : "(unset)") << " | " << (c.home ? c.home : "(unset)");
}

TEST(Paths, SupportDirIsFixedOnceWhileLogPathFollowsHome) {
    // The first call fixes support_dir, so changing HOME or the support variable afterwards does
    // not move it, while log_file_path is worked out again from HOME.
    const std::string first = support_dir();
    EXPECT_EQ(first.front(), '/');
    EnvGuard home("HOME", "/elsewhere");
    EnvGuard support("TARNWICK_SUPPORT", "/other");
    EXPECT_EQ(support_dir(), first);
    EXPECT_EQ(log_file_path(), "/elsewhere/Library/Logs/Tarnwick.log");
}

TEST(Paths, LogFilePathFromHome) {
    struct Case {
        std::optional<std::string> home;
        std::string path;
    };
    // A HOME that is not UTF-8 counts as unset, an empty one leaves a relative path, and a lone
    // space is kept as a relative base.
    const std::vector<Case> cases = {
        {"/home/a", "/home/a/Library/Logs/Tarnwick.log"},
        {"/home/a/", "/home/a/Library/Logs/Tarnwick.log"},
        {"/", "/Library/Logs/Tarnwick.log"},
        {"", "Library/Logs/Tarnwick.log"},
        {std::nullopt, "Library/Logs/Tarnwick.log"},
        {"/h\xFF", "Library/Logs/Tarnwick.log"},
        {" ", " /Library/Logs/Tarnwick.log"},
    };
    for (const auto& c : cases) {
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(log_file_path(), c.path) << c.home.value_or("(unset)");
    }
}

TEST(Paths, DeviceTokenIsTrimmedText) {
    struct Case {
        std::optional<std::string> file;  // nullopt: no file
        std::string token;
    };
    // Trimming removes Unicode whitespace from both ends only. Bytes that are not UTF-8 empty the
    // whole token instead of being dropped, and a file of only whitespace gives an empty token as
    // well.
    const std::vector<Case> cases = {
        {"abc123\n", "abc123"},
        {"  two words \r\n", "two words"},
        {"\xC2\x85\xC2\xA0tok\xE2\x80\x83", "tok"},                // U+0085, U+00A0, U+2003
        {"\xEF\xBB\xBFtok\n", "\xEF\xBB\xBFtok"},                  // U+FEFF stays
        {" \t\n", ""},
        {"tok\xFF\n", ""},                                        // not UTF-8
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The token is read from appdata/device_token.txt under the folder that is passed in.
        if (c.file) write_file(dir / "appdata/device_token.txt", *c.file);
        EXPECT_EQ(read_device_token_in(dir.path()), c.token);
    }
}

TEST(Paths, LogSizeFollowsLinksAndIsZeroOnError) {
    TempDir dir;
    EnvGuard home("HOME", dir.path());
    // With no log yet the size is 0; once the log is a symlink, the size is the target's 5 bytes.
    EXPECT_EQ(log_size(), 0u);
    write_file(dir / "real.log", "12345");
    std::filesystem::create_directories(dir / "Library/Logs");
    std::filesystem::create_symlink(dir / "real.log", dir / "Library/Logs/Tarnwick.log");
    EXPECT_EQ(log_size(), 5u);
}

namespace {

// Returns 0 when stat fails, so a path that does not exist compares as mode 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

// The device token lies under these folders: each one we create is ours
// alone, whatever the file-creation mask; existing ones keep their mode.
TEST(Paths, FoldersWeCreateAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    TempDir root;
    // Fixed modes on root and there let the test show that folders which already exist are left
    // alone.
    chmod(root.path().c_str(), 0755);
    std::filesystem::create_directories(root / "there");
    chmod((root / "there").c_str(), 0751);
    // With the mask at 0, any 0700 must come from the helper itself. The trailing slash and
    // doubled slash check that odd separators still create each level.
    const mode_t old_mask = umask(0);
    create_private_folders(root / "there/a/b/");
    create_private_folders(root / "new//c");
    umask(old_mask);
    for (const char* folder : {"there/a", "there/a/b", "new", "new/c"})
        EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
    EXPECT_EQ(mode_of(root.path()), 0755u);
    EXPECT_EQ(mode_of(root / "there"), 0751u);
}

TEST(Paths, AnExistingFolderLosesOthersAccessOnlyWhenOurs) {
    struct Case {
        const char* name;
        mode_t before;
        bool ours;
        mode_t after;
    };
    // Only a folder owned by the current user is tightened to 0700; one owned by another uid keeps
    // 0755.
    const std::vector<Case> cases = {
        {"ours, open to all", 0755, true, 0700},
        {"ours, others may only enter", 0701, true, 0700},
        {"ours, private already", 0700, true, 0700},
        {"another user's", 0755, false, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string folder = root / "appdata";
        std::filesystem::create_directories(folder);
        chmod(folder.c_str(), c.before);
        // Last in the table, so a skip leaves the other rows checked.
        if (!c.ours && chown(folder.c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "another user's folder cannot be made here: " << std::strerror(errno);
        make_private_if_ours(folder);
        EXPECT_EQ(mode_of(folder), c.after);
    }
}

// The log's access lines carry the device token, so a log of ours loses
// others' access wherever the shell finds it, and nothing else changes.
TEST(Paths, AnExistingLogLosesOthersAccessOnlyWhenOursAndAFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // nullptr: no log
        mode_t before;
        bool ours;
        mode_t after;
    };
    const auto file = [](const std::string& path) { write_file(path, "older line\n"); };
    const auto fifo = [](const std::string& path) { mkfifo(path.c_str(), 0600); };
    // A FIFO keeps its mode, a missing log is not created, and another user's log is left as it
    // is.
    const std::vector<Case> cases = {
        {"ours, readable by all", file, 0644, true, 0600},
        {"ours, writable by all", file, 0666, true, 0600},
        {"ours, private already", file, 0600, true, 0600},
        {"a FIFO of ours", fifo, 0644, true, 0644},
        {"missing", nullptr, 0, true, 0},
        {"another user's", file, 0666, false, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string log = root / "Tarnwick.log";
        if (c.make) {
            c.make(log);
            chmod(log.c_str(), c.before);
        }
        // Last in the table, so a skip leaves the other rows checked.
        if (!c.ours && chown(log.c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "another user's log cannot be made here: " << std::strerror(errno);
        // Every row expects nullopt, so leaving a log alone is not reported as a failure.
        EXPECT_EQ(make_log_private_if_ours(log), std::nullopt);
        if (!c.make) {
            EXPECT_FALSE(std::filesystem::exists(log)) << "no log is created";
            continue;
        }
        EXPECT_EQ(mode_of(log), c.after);
        // Contents are read back only from regular files, since reading the FIFO would wait for a
        // writer.
        if (std::filesystem::is_regular_file(log)) {
            EXPECT_EQ(read_file(log), "older line\n");
        }
    }
}

TEST(Paths, ServerCommandProgramDirectoryAndEnvironment) {
    // The support folder goes into the environment exactly as passed, trailing slash included,
    // while its subfolders are joined without a doubled slash; env_overrides is compared in order.
    const Command cmd = server_command("/R", "/S/");
    EXPECT_EQ(cmd.program, "/R/runtime/bin/python3");
    EXPECT_EQ(cmd.cwd, "/R/app/backend");
    EXPECT_TRUE(cmd.args.empty());
    const std::vector<std::pair<std::string, std::string>> env = {
        {"VELMORA_HOME", "/S/"},
        {"VELMORA_APP_DATA", "/S/appdata"},
        {"VELMORA_DATA_ROOT", "/S/data"},
        {"VELMORA_STATIC", "/R/app/frontend/dist"},
        {"PYTHONPATH", "/R/app/backend"},
        {"HF_HUB_DISABLE_TELEMETRY", "1"},
        {"VELMORA_SESSION_HOURS", "720"},
        {"MPLBACKEND", "Agg"},
    };
    EXPECT_EQ(cmd.env_overrides, env);
}

namespace {

// A bundle whose runtime is a script that records how it was started.
class FakeRuntime : public testing::Test {
protected:
    void SetUp() override {
        resources = root / "Resources";
        std::filesystem::create_directories(resources + "/app/backend");
        const std::string script = resources + "/runtime/bin/python3";
        // The script writes its argument count, each argument, its cwd and its full environment
        // into dump.txt, then writes one line to stdout and one to stderr, which the log tests
        // expect in that order.
        write_file(script,
                   "#!/bin/sh\n"
                   "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
                   "  echo \"cwd=$(pwd)\"; env; } > \"" + root / "dump.txt" + "\"\n"
                   "echo 'line on stdout'\n"
                   "echo 'line on stderr' >&2\n");
        // Owner-only execute is enough here; one start-failure case later leaves only owner read.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        saved_child_pid = CHILD_PID.load();
    }
    void TearDown() override { CHILD_PID.store(saved_child_pid); }

    // Waits until the child's own handle sees its end, then reaps it.
    static int wait_child(const Child& child) {
        // try_wait only looks and leaves the child unreaped, so wait_for can still collect its
        // status; -1 marks a child that never ended.
        if (tw::test::wait_until([&] { return child.try_wait().has_value(); }))
            return wait_for(child.pid);
        ADD_FAILURE() << "the fake runtime did not end";
        return -1;
    }

    std::vector<std::string> dump_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(root / "dump.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir root;
    std::string resources;
    std::uint32_t saved_child_pid = 0;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST_F(FakeRuntime, ServerGetsSevenArgumentsItsDirectoryAndEnvironment) {
    EnvGuard home("HOME", root.path());
    EnvGuard python_path("PYTHONPATH", "/shell/own/path");
    EnvGuard kept("TW_UNIT_KEPT", "kept value");
    std::filesystem::create_directories(root / "Library/Logs");
    const std::string log = root / "Library/Logs/Tarnwick.log";
    write_file(log, "older text\n");

    // argc=7 and the seven arg lines must be the first eight dump lines. The shell's own
    // PYTHONPATH is replaced, other variables such as TW_UNIT_KEPT are inherited, and the log is
    // appended to, so older text stays in front.
    auto result = spawn_server(resources, "/support", 8877);
    ASSERT_TRUE(std::holds_alternative<Child>(result)) << std::get<SpawnError>(result).text;
    const Child child = std::get<Child>(result);
    EXPECT_EQ(CHILD_PID.load(), static_cast<std::uint32_t>(child.pid));
    const int status = wait_child(child);
    ASSERT_TRUE(WIFEXITED(status));

    const auto lines = dump_lines();
    const std::vector<std::string> expected_args = {
        "argc=7",         "arg=-m",     "arg=uvicorn", "arg=velmora.main:app",
        "arg=--host",     "arg=127.0.0.1", "arg=--port", "arg=8877"};
    ASSERT_GE(lines.size(), expected_args.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), expected_args);
    EXPECT_TRUE(contains(lines, "cwd=" + resources + "/app/backend"));
    EXPECT_TRUE(contains(lines, "PYTHONPATH=" + resources + "/app/backend"));
    EXPECT_FALSE(contains(lines, "PYTHONPATH=/shell/own/path"));
    EXPECT_TRUE(contains(lines, "TW_UNIT_KEPT=kept value"));
    EXPECT_TRUE(contains(lines, "VELMORA_APP_DATA=/support/appdata"));
    EXPECT_TRUE(contains(lines, "MPLBACKEND=Agg"));

    EXPECT_EQ(read_file(log), "older text\nline on stdout\nline on stderr\n");
}

TEST_F(FakeRuntime, NewLogIsOwnerOnly) {
    EnvGuard home("HOME", root.path());
    std::filesystem::create_directories(root / "Library/Logs");
    // With the mask at 0, the 0600 on the new log must be set by spawn_server itself.
    const mode_t old_mask = umask(0);
    auto result = spawn_server(resources, "/support", 1);
    umask(old_mask);
    ASSERT_TRUE(std::holds_alternative<Child>(result));
    wait_child(std::get<Child>(result));
    struct stat st {};
    ASSERT_EQ(stat((root / "Library/Logs/Tarnwick.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FakeRuntime, ClosedStandardStreamsStillReachTheLog) {
    EnvGuard home("HOME", root.path());
    std::filesystem::create_directories(root / "Library/Logs");
    // With 1 and 2 closed, the log opens on a standard descriptor number.
    const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
    close(1);
    close(2);
    auto result = spawn_server(resources, "/support", 1);
    // Descriptors are put back before any assertion runs.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    ASSERT_TRUE(std::holds_alternative<Child>(result));
    wait_child(std::get<Child>(result));
    EXPECT_EQ(read_file(root / "Library/Logs/Tarnwick.log"), "line on stdout\nline on stderr\n");
}

TEST_F(FakeRuntime, MissingLogFolderStillStartsTheServer) {
    // With no folder for the log, the server still starts, exits 0 and writes its dump.
    EnvGuard home("HOME", root / "no/such/home");
    auto result = spawn_server(resources, "/support", 1);
    ASSERT_TRUE(std::holds_alternative<Child>(result));
    EXPECT_EQ(wait_child(std::get<Child>(result)), 0);
    EXPECT_FALSE(dump_lines().empty());
}

TEST_F(FakeRuntime, StartFailuresCarryTheSystemErrorAndKeepChildPid) {
    EnvGuard home("HOME", root.path());
    CHILD_PID.store(4242);
    struct Case {
        std::string resources, text;
    };
    // With app/backend removed, the working directory is missing; both a missing bundle and a
    // missing working directory report errno 2 in the form "text (os error N)".
    std::filesystem::remove_all(resources + "/app/backend");
    const std::vector<Case> cases = {
        {root / "nowhere", "No such file or directory (os error 2)"},
        {resources, "No such file or directory (os error 2)"},  // missing working directory
    };
    for (const auto& c : cases) {
        auto result = spawn_server(c.resources, "/support", 1);
        ASSERT_TRUE(std::holds_alternative<SpawnError>(result));
        EXPECT_EQ(std::get<SpawnError>(result).text, c.text);
    }
    std::filesystem::create_directories(resources + "/app/backend");
    // No execute bit at all stops root as well.
    std::filesystem::permissions(resources + "/runtime/bin/python3",
                                 std::filesystem::perms::owner_read);
    auto result = spawn_server(resources, "/support", 1);
    ASSERT_TRUE(std::holds_alternative<SpawnError>(result));
    EXPECT_EQ(std::get<SpawnError>(result).text, "Permission denied (os error 13)");
    // A failed start leaves CHILD_PID at the value stored before it.
    EXPECT_EQ(CHILD_PID.load(), 4242u);
}

// The log takes the server's output only when it is a regular file; then it
// is made owner-only when it is ours, and its older lines stay. Anything else
// sends the output to the null device and says why.
TEST_F(FakeRuntime, LogThatCannotTakeTheOutputIsNamedAndNeverLeaksIntoOurs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& log)> arrange;
        std::string log_failure;
    };
    // The world-readable log takes the output and is made 0600. The FIFO's open fails with errno 6
    // rather than waiting for a reader, and a link to a device is refused as not a regular file.
    const std::vector<Case> cases = {
        {"existing world-readable log",
         [](const std::string& log) {
             write_file(log, "older line\n");
             chmod(log.c_str(), 0644);
         },
         ""},
        {"a folder", [](const std::string& log) { std::filesystem::create_directories(log); },
         "Is a directory (os error 21)"},
        {"a FIFO nobody reads", [](const std::string& log) { mkfifo(log.c_str(), 0600); },
         "No such device or address (os error 6)"},
        {"a device", [](const std::string& log) { symlink("/dev/null", log.c_str()); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        EnvGuard home_env("HOME", home.path());
        const std::string log = home / "Library/Logs/Tarnwick.log";
        std::filesystem::create_directories(home / "Library/Logs");
        c.arrange(log);
        // The old dump is removed, so a non-empty dump proves that this case's server ran.
        std::filesystem::remove(root / "dump.txt");

        // Our own output goes to a file here, so a leak would show in it.
        const std::string ours = home / "ours.txt";
        const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
        const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        // Each case has a fresh home, so this file starts empty even without truncation.
        const int ours_fd = open(ours.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        dup2(ours_fd, 1);
        dup2(ours_fd, 2);
        auto result = spawn_server(resources, "/support", 1);
        int status = -1;
        if (std::holds_alternative<Child>(result)) status = wait_child(std::get<Child>(result));
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        close(ours_fd);

        ASSERT_TRUE(std::holds_alternative<Child>(result)) << std::get<SpawnError>(result).text;
        EXPECT_EQ(status, 0) << "the server still starts";
        EXPECT_FALSE(dump_lines().empty());
        EXPECT_EQ(std::get<Child>(result).log_failure, c.log_failure);
        // When the log cannot be used, the server's output must not fall through to the shell's
        // own descriptors.
        EXPECT_EQ(read_file(ours), "");
        if (c.log_failure.empty()) {
            EXPECT_EQ(read_file(log), "older line\nline on stdout\nline on stderr\n");
            struct stat st {};
            ASSERT_EQ(stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

// Neither the server's output nor the shell's own lines go into a log that
// others may own or read.
TEST_F(FakeRuntime, LogOfAnotherUserIsLeftAsItIs) {
    EnvGuard home("HOME", root.path());
    std::filesystem::create_directories(root / "Library/Logs");
    const std::string log = root / "Library/Logs/Tarnwick.log";
    write_file(log, "older line\n");
    chmod(log.c_str(), 0666);
    // Changing the owner needs privilege, so the test is skipped where chown fails.
    if (chown(log.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "another user's log cannot be made here: " << std::strerror(errno);
    auto result = spawn_server(resources, "/support", 1);
    ASSERT_TRUE(std::holds_alternative<Child>(result)) << std::get<SpawnError>(result).text;
    EXPECT_EQ(wait_child(std::get<Child>(result)), 0) << "the server still starts";
    EXPECT_EQ(std::get<Child>(result).log_failure, "owned by another user");
    // append_log_line also refuses a log of another user, so its contents and mode stay as they
    // were.
    append_log_line(log, "[shell] a line of ours\n");
    EXPECT_EQ(read_file(log), "older line\n");
    EXPECT_EQ(mode_of(log), 0666u);
}

TEST(ChildHandle, LooksWithoutReapingAndSeesAnEndThatSomeoneElseReaped) {
    pid_t pid = 0;
    // A false result means the child started and pid was filled in.
    ASSERT_FALSE(spawn_command(Command{"sh", {"-c", "exit 5"}, {}, {}}, -1, -1, -1, &pid));
    const Child child{pid, {}};
    ASSERT_TRUE(tw::test::wait_until([&] { return child.try_wait().has_value(); }));
    // Two looks in a row must both see the exit, which shows that try_wait does not reap.
    for (int look = 0; look < 2; ++look) {
        const auto end = child.try_wait();
        ASSERT_TRUE(end.has_value()) << "a look must leave the child to be reaped";
        ASSERT_TRUE(end->wait_status.has_value());
        EXPECT_TRUE(WIFEXITED(*end->wait_status));
        EXPECT_EQ(WEXITSTATUS(*end->wait_status), 5);
    }
    // Reaped by another party, as the system does when SIGCHLD is ignored.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    const auto end = child.try_wait();
    ASSERT_TRUE(end.has_value()) << "a child that is gone has ended";
    EXPECT_FALSE(end->wait_status.has_value());

    // A running child reports no end. After SIGKILL the status names the signal, and the final
    // waitpid reaps it so no zombie is left.
    ASSERT_FALSE(spawn_command(Command{"sleep", {"30"}, {}, {}}, -1, -1, -1, &pid));
    const Child sleeper{pid, {}};
    EXPECT_FALSE(sleeper.try_wait().has_value());
    kill(pid, SIGKILL);
    ASSERT_TRUE(tw::test::wait_until([&] { return sleeper.try_wait().has_value(); }));
    const auto killed = sleeper.try_wait();
    ASSERT_TRUE(killed->wait_status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*killed->wait_status) && WTERMSIG(*killed->wait_status) == SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}
