/*
 * Unit tests drive the shell's server supervision through a fixture that swaps real effects for
 * fakes: a VirtualClock supplies timing, a scripted deque answers health checks and records the
 * virtual time of each one, and counters record sign-ins and server start-ups. Tests call
 * watchdog_cycle, recover_server, check_after_page_load and check_after_page_failure on a shared
 * state for port 8877. They then check the failure count, the recovery log file, the window
 * backend's recorded navigate calls and the process-wide RESTART_IN_PROGRESS, QUITTING and
 * RECOVERY_COUNT. Because those globals and the set-once cells outlive each test, SetUp and
 * TearDown reset the flags, and recovery numbers are expected relative to RECOVERY_COUNT read at
 * the start of a test. Free tests at the end cover the URL filters that decide which page loads or
 * failures start a check, and main-window lookup by label.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell/watchdog.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using tw::test::FakeBackend;
using tw::test::VirtualClock;

namespace {

// Set-once cells live for the process: one filled pair and one empty pair.
std::shared_ptr<FakeBackend> window_backend() {
    // A function-local static gives every test the same backend, so a handle stored in
    // FILLED_HANDLE reaches the backend that each SetUp reconfigures.
    static auto backend = std::make_shared<FakeBackend>();
    return backend;
}
// SetUp sets this on every test with a handle to the one shared backend, so whichever handle the
// cell holds refers to that same backend.
SetOnce<tw::fw::AppHandle> FILLED_HANDLE;
SetOnce<std::string> FILLED_START_URL;
// Never set in these tests; the no-handle and no-start-address cases point the io at these empty
// cells to run a recovery without a usable window target.
SetOnce<tw::fw::AppHandle> EMPTY_HANDLE;
SetOnce<std::string> EMPTY_START_URL;

// A missing file gives an empty string, which the tests read as "no recovery line was logged".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SupervisionTest : ::testing::Test {
    void SetUp() override {
        // Clears the process-wide flags first, since an earlier test may have left QUITTING or
        // RESTART_IN_PROGRESS set.
        tw::test::reset_flags();
        FILLED_HANDLE.set(tw::fw::AppHandle(window_backend()));
        FILLED_START_URL.set("twapp://shell/index.html");
        // Every test starts with exactly one window labelled main, no recorded calls and
        // navigation that succeeds.
        window_backend()->set_windows({"main"});
        window_backend()->clear_calls();
        window_backend()->navigate_fails = false;
        // A per-test log named after the test, removed first so read_file sees only the lines this
        // test wrote.
        log_path = ::testing::TempDir() + "tw_supervise_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        std::filesystem::remove(log_path);
        {
            // The state starts ready with a first-run entry URL, which the recovery test later
            // expects to come through the recovery unchanged.
            auto g = shared->lock();
            g->ready = true;
            g->open_url = "/entry";
            g->first_run = true;
        }
        // Positional fields: the clock's timing, a health check, a sign-in, a server start-up, the
        // log path provider, then the window handle and start URL cells.
        io = SupervisionIo{
            &clock.timing(),
            [this](std::uint16_t port) {
                // Every check must target the fixture's port; its virtual time is recorded before
                // answering so tests can assert when each check happened.
                EXPECT_EQ(port, 8877);
                health_times_ms.push_back(clock.elapsed_ms());
                // An exhausted script answers false, so tests script only the answers they need
                // and let every later check fail.
                if (health_script.empty()) return false;
                const bool healthy = health_script.front();
                health_script.pop_front();
                return healthy;
            },
            [this](const SharedRef& ref, std::uint16_t) {
                // The fake sign-in leaves the state ready, not stopped and in the Ready. phase,
                // and counts the call.
                ++sign_ins;
                auto g = ref->lock();
                g->ready = true;
                g->stopped = false;
                g->phase = "Ready.";
            },
            [this](SharedRef, std::uint16_t) { ++start_ups; },
            [this] { return log_path; },
            &FILLED_HANDLE,
            &FILLED_START_URL,
        };
    }
    // Resets the flags and removes the log so neither carries into the next test, including the
    // FIFO one test creates at this path.
    void TearDown() override {
        tw::test::reset_flags();
        std::filesystem::remove(log_path);
    }

    VirtualClock clock;
    // Some tests rebuild this mid-run; the port given here is the one the recovery test expects to
    // find unchanged.
    SharedRef shared = make_shared_state(8877);
    std::deque<bool> health_script;  // answers in order; false once exhausted
    // Virtual elapsed milliseconds of each health check, in call order.
    std::vector<std::int64_t> health_times_ms;
    int sign_ins = 0;
    int start_ups = 0;
    std::string log_path;
    SupervisionIo io{};
};

}  // namespace

TEST_F(SupervisionTest, ThreeFailedCyclesInARowStartOneRecovery) {
    const std::uint32_t before = RECOVERY_COUNT.load();
    // The fourth answer goes to the recovery's first check and the fifth ends the recovery with a
    // sign-in, so no new server is started.
    health_script = {false, false, false, /* recovery: */ false, true};
    int failures = 0;
    for (int i = 0; i < 2; ++i) watchdog_cycle(shared, 8877, failures, io);
    EXPECT_EQ(failures, 2);
    EXPECT_TRUE(read_file(log_path).empty());
    watchdog_cycle(shared, 8877, failures, io);
    EXPECT_EQ(failures, 0);
    // Recovery numbers come from the process-wide RECOVERY_COUNT, which other tests also advance,
    // so the expected number is one past its value at the start of this test.
    EXPECT_EQ(read_file(log_path), recovery_log_line("watchdog", before + 1));
    // Spells out the exact line recovery_log_line is expected to produce, trailing newline
    // included.
    EXPECT_EQ(read_file(log_path),
              "[shell] the server stopped answering (watchdog); recovery " +
                  std::to_string(before + 1) + "\n");
    // Checks at 2, 4 and 6 s; the recovery's at 7 and 8 s.
    EXPECT_EQ(health_times_ms, (std::vector<std::int64_t>{2000, 4000, 6000, 7000, 8000}));
    EXPECT_EQ(sign_ins, 1);
    EXPECT_EQ(start_ups, 0);
    // A recovery must give its flag back, since a set RESTART_IN_PROGRESS makes later recoveries
    // return without doing anything.
    EXPECT_FALSE(RESTART_IN_PROGRESS.load());
}

TEST_F(SupervisionTest, HealthyOrSkippedCycleResetsTheCount) {
    struct Case {
        const char* label;
        std::function<void(SupervisionTest&)> between;  // before the third cycle
        bool checked;  // whether the third cycle reaches the health check
    };
    // Each case leaves two failures on the count, then changes one condition before the third
    // cycle; whether that cycle gets a true answer or skips the check, the count must fall to zero
    // with no recovery logged.
    const Case cases[] = {
        {"healthy answer", [](SupervisionTest&) {}, true},
        {"not ready", [](SupervisionTest& t) { t.shared->lock()->ready = false; }, false},
        {"error shown", [](SupervisionTest& t) { t.shared->lock()->error = "Failed."; }, false},
        {"restart under way", [](SupervisionTest&) { RESTART_IN_PROGRESS = true; }, false},
        {"quitting", [](SupervisionTest&) { QUITTING = true; }, false},
        {"poisoned lock", [](SupervisionTest& t) { tw::test::poison(t.shared); }, false},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        // A fresh state per case, so a poisoned lock or an error from an earlier case does not
        // carry over.
        shared = make_shared_state(8877);
        shared->lock()->ready = true;
        health_times_ms.clear();
        // The third answer is true, so the healthy case's third check succeeds; in the skipping
        // cases it is never used.
        health_script = {false, false, true};
        int failures = 0;
        watchdog_cycle(shared, 8877, failures, io);
        watchdog_cycle(shared, 8877, failures, io);
        ASSERT_EQ(failures, 2) << c.label;
        c.between(*this);
        watchdog_cycle(shared, 8877, failures, io);
        EXPECT_EQ(failures, 0) << c.label;
        // Two recorded checks mean the third cycle returned before reaching the health check.
        EXPECT_EQ(health_times_ms.size(), c.checked ? 3u : 2u) << c.label;
    }
    EXPECT_TRUE(read_file(log_path).empty());
}

TEST_F(SupervisionTest, ErrorKeepsTheWatchIdleForGood) {
    shared->lock()->error = "The workspace server did not start.";
    int failures = 0;
    // Fifty cycles with an error set make no health check, yet the clock still moves 2 s per
    // cycle, 50 × 2000 = 100000 ms, so the watch keeps waiting instead of ending.
    for (int i = 0; i < 50; ++i) watchdog_cycle(shared, 8877, failures, io);
    EXPECT_TRUE(health_times_ms.empty());
    EXPECT_EQ(clock.elapsed_ms(), 100'000);
}

TEST_F(SupervisionTest, RecoveryUpdatesStateNavigatesBackAndSignsInWhenTheServerAnswers) {
    const std::uint32_t before = RECOVERY_COUNT.load();
    health_script = {false, false, true};
    SharedRef seen;
    io.sign_in = [&](const SharedRef& ref, std::uint16_t) {
        ++sign_ins;
        seen = ref;
        auto g = ref->lock();
        // What the page sees before the sign-in.
        EXPECT_FALSE(g->ready);
        EXPECT_TRUE(g->stopped);
        EXPECT_EQ(g->restarts, before + 1);
        EXPECT_TRUE(g->error.empty());
        EXPECT_EQ(g->log_path, log_path);
        EXPECT_EQ(g->phase, "The workspace stopped \u2014 starting it again\u2026");
        EXPECT_TRUE(g->first_run);
        EXPECT_EQ(g->open_url, "/entry");
        EXPECT_EQ(g->port, 8877);
    };
    // A stale error is set first so the sign-in's inspection can show that the recovery clears it.
    shared->lock()->error = "stale";
    // Called directly, the recovery checks at 1, 2 and 3 s; the third answer is true, so it signs
    // in once and never starts a server.
    recover_server(shared, 8877, "page load", io);
    EXPECT_EQ(seen, shared);
    EXPECT_EQ(sign_ins, 1);
    EXPECT_EQ(start_ups, 0);
    EXPECT_EQ(health_times_ms, (std::vector<std::int64_t>{1000, 2000, 3000}));
    // The recovery sends exactly one navigate, to the main window, using the start URL held in
    // FILLED_START_URL.
    EXPECT_EQ(window_backend()->calls(),
              (std::vector<std::string>{"navigate main twapp://shell/index.html"}));
    EXPECT_EQ(read_file(log_path), recovery_log_line("page load", before + 1));
    EXPECT_FALSE(RESTART_IN_PROGRESS.load());
}

TEST_F(SupervisionTest, LogThatIsAFifoNobodyReadsDoesNotHoldTheRecoveryUp) {
    // Opening a FIFO for writing blocks until a reader appears, and none ever does here, so the
    // test would hang if the recovery waited on its log write.
    ASSERT_EQ(mkfifo(log_path.c_str(), 0600), 0);
    health_script = {true};
    recover_server(shared, 8877, "watchdog", io);
    EXPECT_EQ(sign_ins, 1);
    EXPECT_FALSE(RESTART_IN_PROGRESS.load());
}

TEST_F(SupervisionTest, RecoveryStartsAServerAfterEightSilentChecks) {
    // With no script every check answers false; after the eighth, at 8 s, the recovery starts a
    // new server and leaves the state stopped, with no sign-in.
    recover_server(shared, 8877, "watchdog", io);
    EXPECT_EQ(health_times_ms.size(), 8u);
    EXPECT_EQ(health_times_ms.back(), 8000);
    EXPECT_EQ(sign_ins, 0);
    EXPECT_EQ(start_ups, 1);
    EXPECT_TRUE(shared->lock()->stopped);
    EXPECT_FALSE(RESTART_IN_PROGRESS.load());
}

TEST_F(SupervisionTest, FaultInARecoveryReleasesItsFlagAndTheWatchGoesOn) {
    struct Case {
        const char* label;
        std::deque<bool> recovery_answers;  // the recovery's own checks
        bool sign_in_throws;
        bool start_up_throws;
    };
    // The first case throws from sign-in after one healthy recovery check; the second throws from
    // start-up after eight silent checks, the number that leads a recovery to start a server.
    const Case cases[] = {
        {"the sign-in throws", {true}, true, false},
        {"the new start-up throws", std::deque<bool>(8, false), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tw::test::reset_flags();
        std::filesystem::remove(log_path);
        shared = make_shared_state(8877);
        shared->lock()->ready = true;
        health_times_ms.clear();
        health_script = {false, false, false};
        health_script.insert(health_script.end(), c.recovery_answers.begin(),
                             c.recovery_answers.end());
        // While throwing is true the chosen replacement throws; clearing it later stands for a
        // retry that works.
        bool throwing = true;
        io.sign_in = [&](const SharedRef& ref, std::uint16_t) {
            if (throwing && c.sign_in_throws) throw std::runtime_error("token file vanished");
            ++sign_ins;
            auto g = ref->lock();
            g->ready = true;
            g->error.clear();
        };
        io.start_server = [&](SharedRef, std::uint16_t) {
            if (throwing && c.start_up_throws) throw std::runtime_error("token file vanished");
            ++start_ups;
        };
        const std::uint32_t before = RECOVERY_COUNT.load();

        int failures = 0;
        // The third cycle's recovery throws inside, yet the cycle must return normally, release
        // the flag, reset the count and show the exception message in the error text.
        for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(watchdog_cycle(shared, 8877, failures, io));
        EXPECT_FALSE(RESTART_IN_PROGRESS.load());
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(shared->lock()->error,
                  "The workspace could not be started again: an internal error stopped the "
                  "recovery (token file vanished).");
        EXPECT_EQ(read_file(log_path), recovery_log_line("watchdog", before + 1));

        // "Try again" signs in afresh; the same watch then checks again and
        // its next recovery can take the flag.
        const std::int64_t after_fault = clock.elapsed_ms();
        throwing = false;
        // The non-throwing sign-in clears the error and sets ready, so the following cycles check
        // the server again.
        io.sign_in(shared, 8877);
        health_times_ms.clear();
        // Three false answers start a second recovery whose first check, 7 s after the retry,
        // answers true; that it runs at all and takes the next number shows the faulted recovery
        // released RESTART_IN_PROGRESS.
        health_script = {false, false, false, true};
        for (int i = 0; i < 3; ++i) watchdog_cycle(shared, 8877, failures, io);
        EXPECT_EQ(health_times_ms,
                  (std::vector<std::int64_t>{after_fault + 2000, after_fault + 4000,
                                             after_fault + 6000, after_fault + 7000}));
        EXPECT_EQ(read_file(log_path), recovery_log_line("watchdog", before + 1) +
                                           recovery_log_line("watchdog", before + 2));
        EXPECT_TRUE(shared->lock()->ready);
        EXPECT_FALSE(RESTART_IN_PROGRESS.load());
    }
}

TEST_F(SupervisionTest, FaultInAPageLoadRecoveryReleasesItsFlag) {
    // The page-load check sees false and starts a recovery whose first check answers true, leading
    // it into the throwing sign-in.
    health_script = {false, true};
    // Unlike the watch cycle, check_after_page_load lets the exception out, but the flag and the
    // error text are still expected to be set as in the watch case.
    io.sign_in = [](const SharedRef&, std::uint16_t) { throw std::runtime_error("no answer"); };
    EXPECT_THROW(check_after_page_load(shared, 8877, io), std::runtime_error);
    EXPECT_FALSE(RESTART_IN_PROGRESS.load());
    EXPECT_EQ(shared->lock()->error,
              "The workspace could not be started again: an internal error stopped the "
              "recovery (no answer).");
}

TEST_F(SupervisionTest, RecoveryWithoutAWindowStillLogsUpdatesAndRestarts) {
    struct Case {
        const char* label;
        const SetOnce<tw::fw::AppHandle>* handle;
        const SetOnce<std::string>* start_url;
        std::vector<std::string> windows;
    };
    // Each case takes away one thing navigation needs: a window labelled main, the app handle or
    // the start URL.
    const Case cases[] = {
        {"window closed", &FILLED_HANDLE, &FILLED_START_URL, {}},
        {"other window only", &FILLED_HANDLE, &FILLED_START_URL, {"other"}},
        {"no handle", &EMPTY_HANDLE, &FILLED_START_URL, {"main"}},
        {"no start address", &FILLED_HANDLE, &EMPTY_START_URL, {"main"}},
    };
    for (const auto& c : cases) {
        window_backend()->set_windows(c.windows);
        window_backend()->clear_calls();
        std::filesystem::remove(log_path);
        io.app_handle = c.handle;
        io.start_url = c.start_url;
        start_ups = 0;
        // Cleared so that the stopped assertion shows this recovery set it again.
        shared->lock()->stopped = false;
        // With no script every check fails, so each recovery ends by starting a server, and no
        // navigate call may be recorded.
        recover_server(shared, 8877, "watchdog", io);
        EXPECT_TRUE(window_backend()->calls().empty()) << c.label;
        EXPECT_FALSE(read_file(log_path).empty()) << c.label;
        EXPECT_TRUE(shared->lock()->stopped) << c.label;
        EXPECT_EQ(start_ups, 1) << c.label;
    }
}

TEST_F(SupervisionTest, FailedNavigationIsIgnoredAndTheRecoveryGoesOn) {
    struct Case {
        const char* label;
        std::deque<bool> recovery_answers;
        int sign_ins;
        int start_ups;
    };
    const Case cases[] = {
        {"the server answers again", {true}, 1, 0},
        {"the server stays silent", {}, 0, 1},
    };
    // From here every navigate fails; the attempt is still recorded and the recovery must carry
    // on.
    window_backend()->navigate_fails = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tw::test::reset_flags();
        window_backend()->clear_calls();
        // An empty script in the silent case leaves all eight checks false, so the recovery starts
        // a server instead of signing in.
        health_script = c.recovery_answers;
        sign_ins = start_ups = 0;
        EXPECT_NO_THROW(recover_server(shared, 8877, "watchdog", io));
        EXPECT_EQ(window_backend()->calls(),
                  (std::vector<std::string>{"navigate main twapp://shell/index.html"}));
        EXPECT_EQ(sign_ins, c.sign_ins);
        EXPECT_EQ(start_ups, c.start_ups);
        // A failed navigation must not turn into a shown error.
        EXPECT_EQ(shared->lock()->error, "");
        EXPECT_FALSE(RESTART_IN_PROGRESS.load());
    }
}

TEST_F(SupervisionTest, RecoveryPoisonedLockStillNavigatesAndRestarts) {
    // Even with the shared state's lock poisoned through the test helper, the recovery still
    // navigates once and, after its unscripted checks fail, starts a server.
    tw::test::poison(shared);
    recover_server(shared, 8877, "watchdog", io);
    EXPECT_EQ(window_backend()->calls().size(), 1u);
    EXPECT_EQ(start_ups, 1);
}

TEST_F(SupervisionTest, NoRecoveryWhileQuittingOrWhileAnotherRuns) {
    const std::uint32_t before = RECOVERY_COUNT.load();
    // Either flag alone makes the recovery return at once: no number taken, no check, no
    // navigation and ready left as it was.
    for (std::atomic<bool>* flag : {&QUITTING, &RESTART_IN_PROGRESS}) {
        tw::test::reset_flags();
        *flag = true;
        recover_server(shared, 8877, "watchdog", io);
        EXPECT_EQ(RECOVERY_COUNT.load(), before);
        EXPECT_TRUE(health_times_ms.empty());
        EXPECT_TRUE(window_backend()->calls().empty());
        EXPECT_TRUE(shared->lock()->ready);
    }
    // The recovery refused because of RESTART_IN_PROGRESS leaves it set, because that recovery
    // never took it.
    EXPECT_TRUE(RESTART_IN_PROGRESS.load());
    EXPECT_TRUE(read_file(log_path).empty());
}

TEST_F(SupervisionTest, ConcurrentRecoveriesGiveOneLineAndOneNumber) {
    const std::uint32_t before = RECOVERY_COUNT.load();
    std::promise<void> first_waiting;
    std::promise<void> second_done;
    auto second_done_future = second_done.get_future().share();
    // A copy of io whose first health check blocks until the page-load check has finished, holding
    // the watchdog's recovery inside its flag.
    SupervisionIo blocking = io;
    bool first_call = true;
    // first_call is touched only by the watchdog thread, since page_check uses io, not blocking;
    // this check records no time, so only the page check's call reaches health_times_ms.
    blocking.health_ok = [&](std::uint16_t) {
        if (first_call) {
            first_call = false;
            first_waiting.set_value();
            second_done_future.wait();
        }
        return true;
    };
    std::thread watchdog([&] { recover_server(shared, 8877, "watchdog", blocking); });
    first_waiting.get_future().wait();
    // Runs while the first recovery is parked in its check; the empty script makes this check
    // answer false, and its recovery finds RESTART_IN_PROGRESS already taken.
    std::thread page_check([&] { check_after_page_load(shared, 8877, io); });
    page_check.join();
    second_done.set_value();
    watchdog.join();

    EXPECT_EQ(read_file(log_path), recovery_log_line("watchdog", before + 1));
    EXPECT_EQ(RECOVERY_COUNT.load(), before + 1);
    EXPECT_EQ(shared->lock()->restarts, before + 1);
    // The page check saw the server down but found the recovery taken.
    EXPECT_EQ(health_times_ms.size(), 1u);

    // The next recovery, from either road, takes the next number.
    check_after_page_load(shared, 8877, io);
    // The flag is free again, so this page-load check's recovery logs under page load with the
    // next number.
    EXPECT_EQ(read_file(log_path), recovery_log_line("watchdog", before + 1) +
                                       recovery_log_line("page load", before + 2));
    EXPECT_EQ(shared->lock()->restarts, before + 2);
}

TEST_F(SupervisionTest, PageLoadCheckDoesNothingWhenHealthyOrQuitting) {
    health_script = {true};
    check_after_page_load(shared, 8877, io);
    EXPECT_EQ(health_times_ms.size(), 1u);
    // With QUITTING set the page-load check returns before checking the server, so the count of
    // checks stays at one.
    QUITTING = true;
    check_after_page_load(shared, 8877, io);
    EXPECT_EQ(health_times_ms.size(), 1u);
    EXPECT_TRUE(read_file(log_path).empty());
    EXPECT_TRUE(shared->lock()->ready);
}

TEST_F(SupervisionTest, PageFailureOfAnAnsweringServerShowsWhyOnTheStartPage) {
    struct Case {
        const char* label;
        bool healthy;
        bool quitting;
        bool restarting;
        std::string error;              // afterwards
        std::vector<std::string> calls; // to the window
        bool recovered;
    };
    const std::vector<std::string> to_start_page{"navigate main twapp://shell/index.html"};
    // A server that answers gets page_failure_text shown and the window sent to the start page; a
    // silent one gets a recovery that also navigates; quitting or a restart under way changes
    // nothing.
    const Case cases[] = {
        {"answers", true, false, false, page_failure_text("Connection terminated unexpectedly"),
         to_start_page, false},
        {"silent", false, false, false, "", to_start_page, true},
        {"quitting", true, true, false, "", {}, false},
        {"restart under way", true, false, true, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tw::test::reset_flags();
        window_backend()->clear_calls();
        std::filesystem::remove(log_path);
        shared->lock()->error.clear();
        shared->lock()->ready = true;
        // In the silent case the second answer goes to the recovery, which then signs in at its
        // first check.
        health_script = {c.healthy, /* recovery: */ true};
        QUITTING = c.quitting;
        RESTART_IN_PROGRESS = c.restarting;
        check_after_page_failure(shared, 8877, "Connection terminated unexpectedly", io);
        EXPECT_EQ(shared->lock()->error, c.error);
        EXPECT_EQ(window_backend()->calls(), c.calls);
        // Whether a page-load recovery line was logged separates the recovered case from the
        // others.
        EXPECT_EQ(read_file(log_path).find("(page load); recovery") != std::string::npos, c.recovered);
        // An answering server stays ready: only the page could not be shown.
        EXPECT_TRUE(shared->lock()->ready);
    }
    // page_failure_text puts the reason inside a fixed sentence and ends it with a period.
    EXPECT_EQ(page_failure_text("the server sent a file to download instead of a page"),
              "The workspace answers, but the window could not show its page: the server sent a "
              "file to download instead of a page.");
}

TEST(PageFailureHook, OnlyPagesOfTheLocalServerStartACheck) {
    struct Case {
        std::string url;
        bool starts;
    };
    // Only the local server on the watched port, under either loopback name, starts a check;
    // another port, the shell's own scheme or another host does not.
    const Case cases[] = {
        {"http://127.0.0.1:8877/api/auth/device-login?t=x", true},
        {"http://localhost:8877/", true},
        {"http://127.0.0.1:8878/", false},
        {"twapp://shell/index.html", false},
        {"https://example.org/", false},
    };
    auto shared = make_shared_state(8877);
    for (const auto& c : cases) {
        std::vector<std::string> reasons;
        // The callback must get the same state, the port and the reason unchanged.
        on_local_page_failure(shared, 8877, c.url, "why",
                              [&](SharedRef ref, std::uint16_t port, std::string reason) {
                                  EXPECT_EQ(ref, shared);
                                  EXPECT_EQ(port, 8877);
                                  reasons.push_back(std::move(reason));
                              });
        EXPECT_EQ(reasons, c.starts ? std::vector<std::string>{"why"} : std::vector<std::string>{})
            << c.url;
    }
}

TEST(PageLoadHook, OnlyFinishedLoadsOfTheLocalServerStartACheck) {
    struct Case {
        std::string url;
        std::uint16_t port;
        tw::fw::PageLoadEvent event;
        bool starts;
    };
    using tw::fw::PageLoadEvent;
    const Case cases[] = {
        {"http://127.0.0.1:8877/", 8877, PageLoadEvent::Finished, true},
        {"http://localhost:8877/app?x=1#y", 8877, PageLoadEvent::Finished, true},
        {"http://LOCALHOST:8877/", 8877, PageLoadEvent::Finished, true},
        {"https://127.0.0.1:8877/", 8877, PageLoadEvent::Finished, true},
        {"http://127.0.0.1:8877/", 8877, PageLoadEvent::Started, false},
        {"http://127.0.0.1:8878/", 8877, PageLoadEvent::Finished, false},
        {"http://[::1]:8877/", 8877, PageLoadEvent::Finished, false},
        {"http://127.0.0.1.evil.test:8877/", 8877, PageLoadEvent::Finished, false},
        {"http://127.0.0.1@evil.test:8877/", 8877, PageLoadEvent::Finished, false},
        {"twapp://shell/index.html", 8877, PageLoadEvent::Finished, false},
        {"http://127.0.0.1/", 80, PageLoadEvent::Finished, true},
        {"http://localhost:80/", 80, PageLoadEvent::Finished, true},
        {"http://localhost/", 8877, PageLoadEvent::Finished, false},
        {"https://localhost/", 80, PageLoadEvent::Finished, true},
        {"https://localhost:443/", 443, PageLoadEvent::Finished, false},
        {"not a url", 8877, PageLoadEvent::Finished, false},
    };
    auto shared = make_shared_state(8877);
    for (const auto& c : cases) {
        int started = 0;
        on_local_page_load(shared, c.port, c.url, c.event,
                           [&](SharedRef ref, std::uint16_t port) {
                               EXPECT_EQ(ref, shared);
                               EXPECT_EQ(port, c.port);
                               ++started;
                           });
        EXPECT_EQ(started, c.starts ? 1 : 0) << c.url << " port " << c.port;
    }
}

TEST(MainWindow, FoundOnlyByItsLabelThroughAValidHandle) {
    auto backend = std::make_shared<FakeBackend>();
    tw::fw::AppHandle handle(backend);
    // A fresh backend offers a window labelled main, which the lookup returns.
    auto found = main_window(handle);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->label, "main");
    // Main differs from main only in case and must not match.
    backend->set_windows({"Main", "other"});
    EXPECT_FALSE(main_window(handle).has_value());
    // A default-constructed handle has no backend and finds no window.
    EXPECT_FALSE(main_window(tw::fw::AppHandle()).has_value());
}
