// The start page's show-log button, in the real window on a session bus of
// the test's own: the desktop's file manager is asked to show the log file
// selected, and the page gets its answer without waiting for the file
// manager; with no file manager on the bus, the log's folder goes to the
// desktop's default handler for folders.
#include <gtest/gtest.h>

#include "gui/fake_file_manager.hpp"
#include "gui/session_bus.hpp"
#include "gui/shell_harness.hpp"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// A HOME whose name a file URI must escape: a blank, a non-ASCII letter, and
// the two characters that end or escape a URI's path.
const std::string ODD_HOME = "my home \xC3\xA9#%";
const std::string ODD_HOME_IN_URI = "my%20home%20%C3%A9%23%25";

// The desktop's default handler for folders is a recorder that adds a line
// with the folder it was given, in one write, for each time it runs.
RecordingHandler install_folder_recorder(const ShellHome& home) {
    return install_recording_handler(home.root, "tw-folder-recorder", {"inode/directory"}, "%f");
}

TEST(ShellShowLog, FileManagerShowsTheLogElseItsFolderOpens) {
    // All three are set in the shell's process, before the shell starts. The
    // bus lives in the HOME and ends with the processes started there.
    std::optional<PrivateSessionBus> bus;
    std::string address;
    RecordingHandler folders;
    auto prepare = [&bus, &address, &folders](ShellHome& home) {
        address = bus.emplace(home.root).address();
        CHECK(!address.empty(), "no private session bus");
        // The start-up fails at once, so the start page stays with its error.
        setenv("TW_STANDIN_MODE", "crash_at_import", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        const std::string odd_home = home.root + "/" + ODD_HOME;
        fs::create_directories(odd_home);
        setenv("HOME", odd_home.c_str(), 1);
        home.log_path = odd_home + "/Library/Logs/Tarnwick.log";
        folders = install_folder_recorder(home);
    };

    auto result = run_shell_scenario(prepare, [&address, &folders](const ShellHome& home,
                                                                   const shell::SharedRef& shared) {
        const std::string log_uri = "file://" + home.root + "/" + ODD_HOME_IN_URI + "/Library/Logs/Tarnwick.log";
        const std::string folder = home.root + "/" + ODD_HOME + "/Library/Logs";
        CHECK(wait_page(START_PAGE, 20s), "the start page never loaded: " + page_href());
        if (!CHECK(wait_until([&] { return !shared_snapshot(shared)["error"].get<std::string>().empty(); }, 60s),
                   "the start-up never failed: " + shared_snapshot(shared).dump()))
            return;

        FakeFileManager file_manager(address);
        if (!CHECK(file_manager.owns_name(), "the fake file manager does not own its name")) return;
        // The fake holds its reply, so an answer now came before the file manager's.
        const Json answered = invoke("show_log");
        CHECK((answered == Json{{"ok", true}, {"value", nullptr}}), "show_log with a file manager: " + answered.dump());
        CHECK(file_manager.wait_for_calls(1, 20s), "the file manager was never asked");
        const auto calls = file_manager.calls();
        CHECK(calls.size() == 1 && calls.front().uris == std::vector<std::string>{log_uri} &&
                  calls.front().startup_id.empty(),
              "ShowItems calls: " + Json(calls.empty() ? std::vector<std::string>{} : calls.front().uris).dump() +
                  " of " + std::to_string(calls.size()) + ", expected " + log_uri);
        file_manager.leave();

        const Json fallback = invoke("show_log");
        CHECK((fallback == Json{{"ok", true}, {"value", nullptr}}), "show_log without a file manager: " + fallback.dump());
        if (!CHECK(wait_until([&] { return !folders.lines().empty(); }, 20s),
                   "the log's folder never went to the default handler"))
            return;
        // One opening in all: a second means the first call fell back too,
        // having waited for the held answer until it gave up.
        CHECK(folders.lines() == std::vector<std::string>{folder},
              "the default handler ran for (one line each time): " + Json(folders.lines()).dump());
    });
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
