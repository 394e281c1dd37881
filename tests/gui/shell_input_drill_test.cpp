// Drills on bad surroundings: an unwritable support folder, a missing
// runtime, a corrupt token file and no HOME end in a clear error or the safe
// default, never in a crash.
#include <gtest/gtest.h>

#include "gui/shell_harness.hpp"

namespace tw::test {
namespace {

// The start page still answers, with the shell's view of the failure.
Json start_page_status() {
    // The scenario fails with the current address if the start page never loads, and the status is
    // read only after it has.
    CHECK(wait_page(START_PAGE), "the start page never loaded: " + page_href());
    const Json outcome = invoke("status");
    // A reply without "ok" counts as a failure; on success the "value" member is returned, or an
    // empty object if the reply has none.
    CHECK(outcome.value("ok", false), "status failed: " + outcome.dump());
    return outcome.value("value", Json::object());
}

bool wait_error(const shell::SharedRef& shared) {
    // A snapshot without "error" reads as an empty string, so only an error message the shell has
    // actually set ends the wait.
    return wait_until([&] { return !shared_snapshot(shared).value("error", "").empty(); });
}

TEST(ShellInputDrill, UnwritableSupportFolderEndsSafely) {
    // A file where a folder must go stops even root.
    auto prepare = [](ShellHome& home) {
        // Any path below a plain file cannot be created as a folder, whatever the permissions are.
        std::ofstream(home.root + "/blocker") << "a file";
        home.support = home.root + "/blocker/Tarnwick";
        // Prepare runs before the shell starts, so the shell reads this support path when it
        // starts.
        setenv("TARNWICK_SUPPORT", home.support.c_str(), 1);
    };
    auto result = run_shell_scenario(prepare, [](const ShellHome&, const shell::SharedRef& shared) {
        // The stand-in serves without its data folder: no token to sign in with.
        CHECK(wait_until([&] { return shell::read_ready(shared) || !shared_snapshot(shared).value("error", "").empty(); }),
              "neither ready nor an error: " + shared_snapshot(shared).dump());
        const Json status = shared_snapshot(shared);
        // Either outcome passes: a ready shell must open at "/", and otherwise the error must
        // begin with "The server ".
        CHECK(status.value("ready", false) ? status.value("open_url", "") == "/"
                                           : status.value("error", "").starts_with("The server "),
              "status: " + status.dump());
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellInputDrill, CorruptTokenFileSignsInWithoutAToken) {
    auto prepare = [](ShellHome& home) {
        std::filesystem::create_directories(home.support + "/appdata");
        std::ofstream(home.support + "/appdata/machine_id.txt") << "0123456789abcdef\n";
        std::ofstream token(home.support + "/appdata/device_token.txt", std::ios::binary);
        // This writes 1 << 20 = 1,048,576 bytes of 0xFF each time, so ten writes make a 10 MiB
        // token. Binary mode keeps the bytes as written, and 0xFF never occurs in UTF-8.
        const std::string invalid(1 << 20, '\xff');
        for (int i = 0; i < 10; ++i) token << invalid;
    };
    auto result = run_shell_scenario(prepare, [](const ShellHome& home, const shell::SharedRef& shared) {
        // Even with that token, the shell must reach ready and hand the window over to the
        // server's origin.
        CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump());
        CHECK(shared_snapshot(shared).value("open_url", "") == "/",
              "entry path: " + shared_snapshot(shared).dump());
        CHECK(wait_page(server_origin(home.port)), "no hand-over: " + page_href());
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellInputDrill, UnsetHomeFallsBackToTheWorkingFolder) {
    auto prepare = [](ShellHome& home) {
        unsetenv("HOME");
        unsetenv("TARNWICK_SUPPORT");
        // With neither variable set, the checks below expect the token under home.support and the
        // log under home.root, so the working folder must be home.root.
        CHECK(chdir(home.root.c_str()) == 0, "chdir");
    };
    auto result = run_shell_scenario(prepare, [](const ShellHome& home, const shell::SharedRef& shared) {
        CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump());
        CHECK(std::filesystem::exists(home.support + "/appdata/device_token.txt"),
              "the support folder is not under the working folder");
        CHECK(std::filesystem::exists(home.root + "/Library/Logs/Tarnwick.log"),
              "the log is not under the working folder");
        CHECK(wait_page(server_origin(home.port)), "no hand-over: " + page_href());
    });
    EXPECT_SCENARIO_PASSED(result);
}

// The shell finds its runtime next to its own executable, so this drill runs
// itself again from a copy of the bundle without the runtime.
TEST(ShellInputDrill, MissingRuntimeEndsInAClearError) {
    // Only the child started below sets TW_BUNDLE_COPY, so this branch runs inside the copied
    // bundle.
    if (std::getenv("TW_BUNDLE_COPY")) {
        auto result = run_shell_scenario({}, [](const ShellHome&, const shell::SharedRef& shared) {
            CHECK(wait_error(shared), "no error: " + shared_snapshot(shared).dump());
            const Json status = start_page_status();
            // "os error 2" is ENOENT, the missing python3.
            CHECK(status.value("error", "") ==
                      "The server could not start: No such file or directory (os error 2)",
                  "status: " + status.dump());
        });
        EXPECT_SCENARIO_PASSED(result);
        return;
    }
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // This goes from the binary to its MacOS folder and then to Contents.
    const fs::path bundle = self.parent_path().parent_path();
    char pattern[] = "/tmp/tw-bundle-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique name.
    const fs::path copy = fs::path(mkdtemp(pattern)) / "Tarnwick.app" / "Contents";
    fs::create_directories(copy / "MacOS");
    fs::copy(bundle / "Resources", copy / "Resources", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Renaming removes python3 from its expected path and leaves the rest of the runtime in place.
    fs::rename(copy / "Resources/runtime/bin/python3", copy / "Resources/runtime/bin/python3.missing");
    // The binary sits in the copy's MacOS folder, so it finds the copy's Resources rather than the
    // original ones.
    fs::copy_file(self, copy / "MacOS" / self.filename());

    const std::string program = (copy / "MacOS" / self.filename()).string();
    // The filter runs only this test, and the environment entry sends the child into the first
    // branch.
    auto run = run_program({program, "--gtest_filter=ShellInputDrill.MissingRuntimeEndsInAClearError"},
                           {"TW_BUNDLE_COPY=1"}, 360s);
    // This removes the whole mkdtemp folder, two levels above Contents.
    fs::remove_all(copy.parent_path().parent_path());
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    // The summary shows the filtered test really ran and passed, because a filter that matched
    // nothing would also exit with status 0.
    EXPECT_NE(run.stderr_text.find("[  PASSED  ] 1 test"), std::string::npos) << run.stderr_text;
}

}  // namespace
}  // namespace tw::test
