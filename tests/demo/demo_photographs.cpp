// The demo without a screen: the whole shell on the virtual display, in a
// child process of this program for each run, with the stand-in workspace,
// photographing each state a user can meet, in order, into the folder given.
// Each photograph waits for its state and for the page's animations to end.
// The binary lives in the test bundle's MacOS folder, so that the shell finds
// the bundle's resources next to it.
//
//   demo_photographs OUT_DIR
#include <cstdio>

#include "gui/photograph.hpp"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 1320, HEIGHT = 860;  // the window's default size

// Slow enough for the later start-up phase (after 20 s) to show for a while,
// then the first run's setup code.
const std::string FIRST_LAUNCH = "slow_noisy:30,setup_pending";
// The first start crashes; Try again starts the workspace.
const std::string FAILED_LAUNCH = "crash_once";

fs::path OUT_DIR;

// Photographs the window as `name`.png; a failure ends the scenario.
bool shoot(const std::string& name) {
    const fs::path file = OUT_DIR / (name + ".png");
    const std::string outcome = photograph(file.string(), WIDTH, HEIGHT);
    std::printf("demo: %s %s\n", file.c_str(), outcome.c_str());
    std::fflush(stdout);
    return CHECK(outcome == "saved", name + ": " + outcome);
}

bool shows(const std::string& expression, const std::string& state, std::chrono::seconds limit) {
    return CHECK(start_page_shows(expression, limit), "the start page never showed " + state);
}

const std::string FIRST_RUN_CARD =
    "document.getElementById('first').classList.contains('on') &&"
    "document.getElementById('hw').textContent !== 'Checking this computer\u2026'";

void first_launch(const ShellHome&, const shell::SharedRef&) {
    shows("document.body.classList.contains('arrived')", "its arrival", 60s) && shoot("1-start-page") &&
        shows("document.getElementById('phase').textContent.startsWith('Still starting')",
              "the later phase", 60s) &&
        shoot("2-start-page-later-phase") &&
        shows(FIRST_RUN_CARD, "the first-run card", 120s) && shoot("3-first-run-setup-code");
}

// Ends with the window closed as a window manager closes it: the shell stops
// the workspace and ends this process with its own exit status.
void failed_launch(const ShellHome& home, const shell::SharedRef&) {
    const bool shown =
        shows("document.getElementById('again').classList.contains('on')", "the error card", 60s) &&
        shoot("4-error-try-again") && CHECK(click_element("document.getElementById('retry')"), "no Try again") &&
        CHECK(wait_page(server_origin(home.port), 120s), "no hand-over after Try again") &&
        shoot("5-workspace-after-hand-over");
    if (!shown) return;
    on_main([] { send_wm_delete(window_titled(SHELL_TITLE)); });
    report("closing");
    std::this_thread::sleep_for(60s);  // the shell ends this process long before
    report("FAIL the shell did not quit after the window closed");
}

bool succeeded(const ChildResult& result, const std::string& run) {
    const auto found = failures(result);
    for (const auto& failure : found) std::fprintf(stderr, "demo, %s: %s\n", run.c_str(), failure.c_str());
    if (result.timed_out) std::fprintf(stderr, "demo, %s: timed out\n", run.c_str());
    const bool passed = found.empty() && !result.timed_out;
    if (!passed) std::fprintf(stderr, "%s\n", result.stderr_text.c_str());
    return passed;
}

struct DemoRun {
    std::string name, intro, mode;
    void (*scenario)(const ShellHome&, const shell::SharedRef&);
};

const DemoRun FIRST{"first launch", "the stand-in starts slowly, then asks for its first-run setup",
                    FIRST_LAUNCH, first_launch};
const DemoRun FAILED{"failed launch", "the stand-in crashes at its first start; Try again starts it",
                     FAILED_LAUNCH, failed_launch};

// The shell runs in a child, which is this program again with the run's name.
ChildResult shell_run(const DemoRun& run) {
    begin_child_calls({OUT_DIR.string(), run.name});
    return run_shell_scenario(photographed(run.mode), run.scenario);
}

int demo() {
    fs::remove_all(OUT_DIR);
    fs::create_directories(OUT_DIR);
    std::printf("demo: %s\n", FIRST.intro.c_str());
    std::fflush(stdout);
    if (!succeeded(shell_run(FIRST), FIRST.name)) return 1;

    std::printf("demo: %s\n", FAILED.intro.c_str());
    std::fflush(stdout);
    const auto second = shell_run(FAILED);
    if (!succeeded(second, FAILED.name)) return 1;
    std::printf("demo: the window was closed; the shell exited with status %d\n", second.exit_status);
    return second.has("closing") && second.exit_status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tw::test

int main(int argc, char** argv) {
    using namespace tw::test;
    take_child_role();
    const bool child = in_child_role() && argc == 3;
    if (argc != 2 && !child) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    OUT_DIR = std::filesystem::absolute(argv[1]);
    if (!child) return demo();
    for (const DemoRun* run : {&FIRST, &FAILED})
        if (run->name == argv[2]) shell_run(*run);  // runs the shell and ends there
    return 2;
}
