/*
 * Checks start_server, the sequence that adopts a healthy server or prepares folders, launches,
 * waits, evicts and signs in, against a scripted fake of each StartupIo step. World owns a virtual
 * clock that only the fake sleep and health checks move, a scripted server keyed by whole seconds
 * since the first launch, and counters of every step taken. Each test builds a World, adjusts its
 * scripts, runs the sequence and then reads the shared state, the counters and the globals
 * QUITTING, CHILD_PID and RESTART_IN_PROGRESS. A few tests swap single steps for the real ones
 * from real_startup_io() to launch, kill and reap genuine child processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "sandbox.hpp"
#include "shell/commands.hpp"
#include "shell/process.hpp"
#include "shell/startup.hpp"
#include "shell/watchdog.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;
using tw::test::TempDir;
using tw::test::write_file;

namespace {

// Status texts the sequence is expected to publish; the tests look for them in the phases the fake
// steps record, so they must match the sequence's wording exactly.
const std::string STARTING = "Starting the workspace server\u2026";
const std::string FIRST_BOOT = "Still starting \u2014 the first boot takes the longest\u2026";
const std::string SLOW_MACHINE = "Still starting \u2014 this computer is taking longer than usual\u2026";
const std::string COPYING = "Preparing search models (one-time copy)\u2026";
const std::string EVICTING = "Another copy of the workspace holds its port \u2014 asking it to leave\u2026";
// What log_tail_message returns below; every sentence about a server that ended or was given up on
// is expected to end with it.
const std::string EXCERPT = "\n\nLast log lines:\nvelmora: fake line";
// Log tail returned when a test wants the ended server to be read as having lost a port conflict,
// which makes the sequence try an eviction.
const std::string CONFLICT_TAIL = "ERROR: [Errno 98] address already in use";

// Builds a POSIX wait status for a normal exit, with the code in bits 8 to 15: exited(1) is 256
// and exited(255) is 65280.
int exited(int code) { return code << 8; }

// A virtual world for the sequence: a clock that only the fake sleep and the
// fake health checks move, a scripted server, and counters of what was done.
struct World {
    // Per-world temporary folder; support, resources and the log path all live under it, so worlds
    // never share files.
    TempDir dir;
    SharedRef shared = make_shared_state(8877);
    // Start well past the clock's zero; every duration the tests check is measured from
    // launched_at, never from this value.
    MonoTime now = MonoTime{} + 1000h;
    // Set by the first spawn only, so a relaunch after an eviction keeps counting from the first
    // launch.
    std::optional<MonoTime> launched_at;
    // When false, resources_dir reports that the program folder could not be found.
    bool resources_found = true;

    // Scripts, by whole virtual seconds since the first launch.
    std::function<bool(int call)> healthy = [](int) { return false; };
    // Extra virtual time a health check costs, looked up by whole seconds since the launch; a
    // nonzero cost can carry the clock past a whole second.
    std::function<std::chrono::milliseconds(std::uint64_t)> health_cost = [](std::uint64_t) {
        return 0ms;
    };
    // Log size by whole seconds since the launch; a size that stops changing is what the sequence
    // reads as a silent server.
    std::function<std::uint64_t(std::uint64_t)> log_size_at = [](std::uint64_t) { return 0u; };
    // Exit status of a child by its launch number (pid minus 4000) and the seconds since the
    // launch; nullopt means still running. Launch number 0 is pid 4000, the earlier run's server
    // one test plants.
    std::function<std::optional<int>(int child, std::uint64_t)> wait_status =
        [](int, std::uint64_t) { return std::optional<int>(); };
    // Answer of port_owner for every probe; tests may change it while the sequence runs.
    PeerOwner owner = PeerOwner::Ours;
    std::string tail = "velmora: fake line";
    // Result the fake eviction returns: whether the port was freed.
    bool evict_frees_port = true;
    // When set, every spawn fails with this text and counts no spawn.
    std::optional<std::string> spawn_failure;
    // Returned by start_hardware_check; a value means the check could not be started.
    std::optional<std::string> hw_failure;
    std::function<void()> on_sign_in = [] {};
    std::function<void()> on_evict = [] {};

    // health_calls doubles as the index handed to healthy(), so the first probe is call 0.
    int health_calls = 0, spawns = 0, evictions = 0, sign_ins = 0, hw_starts = 0, sleeps = 0;
    // Process ids handed to kill_process, and the children handed to wait_for_end (reaped now) or
    // reap_when_ended (reaped once they end).
    std::vector<std::uint32_t> kills;
    std::vector<pid_t> waited;
    std::vector<pid_t> reaped_later;
    // Distinct status texts in order of appearance, recorded at sleeps, spawns, evictions and
    // hardware starts and once after the run.
    std::vector<std::string> phases;

    std::string support() const { return dir / "support"; }
    std::string resources() const { return dir / "Contents/Resources"; }

    // Zero before the first launch, then whole seconds from the first launch to the virtual now.
    std::uint64_t since_launch() const {
        return launched_at ? whole_seconds(*launched_at, now) : 0;
    }

    // Records the current phase only when it differs from the last one kept, so a phase that lasts
    // many sleeps appears once.
    void note_phase() {
        std::string phase = shared->lock()->phase;
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }

    bool saw(const std::string& phase) const {
        return std::find(phases.begin(), phases.end(), phase) != phases.end();
    }

    // Every lambda captures this World, so the returned StartupIo must not outlive it.
    StartupIo io() {
        StartupIo io;
        io.mono_now = [this] { return now; };
        // The phase is noted before the clock moves, so a text set just before a sleep is recorded
        // even if the next step replaces it.
        io.sleep = [this](std::chrono::milliseconds d) {
            note_phase();
            ++sleeps;
            now += d;
        };
        // The clock moves before the answer is looked up, and the call index rises on every check,
        // whatever the answer.
        io.health_ok = [this](std::uint16_t) {
            now += health_cost(since_launch());
            return healthy(health_calls++);
        };
        io.port_owner = [this](std::uint16_t) { return owner; };
        io.support_dir = [this] { return support(); };
        io.log_file_path = [this] { return dir / "home/Library/Logs/Tarnwick.log"; };
        // nullopt here is the case the sequence must turn into the program-folder error sentence.
        io.resources_dir = [this]() -> std::optional<std::string> {
            if (!resources_found) return std::nullopt;
            return resources();
        };
        // Lets tests script the log's growth by elapsed seconds; the give-up after silence depends
        // on it.
        io.log_size = [this] { return log_size_at(since_launch()); };
        // Fails before counting when spawn_failure is set; otherwise numbers the launch, starts
        // the clock at the first launch and publishes pid 4000 plus the launch count in CHILD_PID,
        // so the first launch is 4001.
        io.spawn_server = [this](const std::string&, const std::string&,
                                 std::uint16_t) -> std::variant<Child, SpawnError> {
            note_phase();
            if (spawn_failure) return SpawnError{*spawn_failure};
            ++spawns;
            if (!launched_at) launched_at = now;
            CHILD_PID.store(static_cast<std::uint32_t>(4000 + spawns));
            return Child{static_cast<pid_t>(4000 + spawns), {}};
        };
        // Maps the pid back to its launch number so wait_status can script each launch separately.
        io.try_wait = [this](const Child& child) -> std::optional<ChildEnd> {
            if (auto status = wait_status(static_cast<int>(child.pid) - 4000, since_launch()))
                return ChildEnd{*status};
            return std::nullopt;
        };
        // Each tail read is expected to ask for the last 30 lines; the text decides whether an
        // ended server lost a port conflict.
        io.log_tail = [this](std::uint64_t, std::size_t n) {
            EXPECT_EQ(n, 30u);
            return tail;
        };
        io.log_tail_message = [](std::uint64_t) { return EXCERPT; };
        // Sets the eviction status itself and notes it at once, because the sequence may relaunch
        // without a sleep in between; on_evict lets a test act mid-eviction.
        io.evict_port_holder = [this](const SharedRef& s, std::uint16_t) {
            ++evictions;
            set_status_text(s, EVICTING);
            note_phase();
            on_evict();
            return evict_frees_port;
        };
        // Marks the shared state ready with phase "Ready." so tests can tell a sign-in happened;
        // on_sign_in runs first to inspect files as they were before.
        io.sign_in = [this](const SharedRef& s, std::uint16_t) {
            ++sign_ins;
            on_sign_in();
            auto g = s->lock();
            g->ready = true;
            g->phase = "Ready.";
        };
        // Counts hardware-check starts; only a first run is expected to start one.
        io.start_hardware_check = [this](const std::string&, const std::string&,
                                         const SharedRef&) {
            note_phase();
            ++hw_starts;
            return hw_failure;
        };
        // kill_process and wait_for_end only record, so no real process is touched unless a test
        // swaps in the real steps.
        io.kill_process = [this](std::uint32_t pid) { kills.push_back(pid); };
        io.wait_for_end = [this](const Child& child) { waited.push_back(child.pid); };
        io.reap_when_ended = [this](const Child& child) { reaped_later.push_back(child.pid); };
        return io;
    }

    // Runs the whole sequence on port 8877 and notes the final phase, which catches "Ready." or a
    // status set after the last sleep.
    void run() {
        const StartupIo fake = io();
        start_server(shared, 8877, fake);
        note_phase();
    }

    std::string error() { return shared->lock()->error; }
};

// The fixture clears the QUITTING flag and the published child id around every test, since the
// sequence reads and changes both.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        QUITTING.store(false);
        CHILD_PID.store(0);
    }
    void TearDown() override {
        QUITTING.store(false);
        CHILD_PID.store(0);
    }
};

}  // namespace

// For each k the server first answers on health call k; the run must sign in once, after exactly k
// sleeps, and show the first-boot text only once a wait passed k = 20. The last k, 359, stays
// under the 360 s cap the give-up tests reach.
TEST_F(Startup, HealthyAtCycleKSignsInThere) {
    for (int k : {1, 2, 20, 119, 121, 359}) {
        SCOPED_TRACE(k);
        World w;
        w.log_size_at = [](std::uint64_t s) { return s; };  // a busy log: no give-up
        w.healthy = [k](int call) { return call == k; };    // call 0 is the adoption probe
        w.run();
        EXPECT_EQ(w.sign_ins, 1);
        EXPECT_EQ(w.spawns, 1);
        // Call 0 is the adoption probe before any sleep, so each later call follows one sleep: k
        // calls after the probe take k sleeps.
        EXPECT_EQ(w.sleeps, k);
        EXPECT_EQ(w.error(), "");
        EXPECT_EQ(CHILD_PID.load(), 4001u);
        EXPECT_EQ(w.shared->lock()->phase, "Ready.");
        // With k = 20 the answer comes on the check that would otherwise reveal the mark, and the
        // sign-in replaces the phase before the next sleep records it.
        EXPECT_EQ(w.saw(FIRST_BOOT), k > 20);
    }
}

// Nothing ever answers, so every case ends in a give-up; the cases set when the log stops growing
// and whether one health check is slow.
TEST_F(Startup, WaitMarksAndGiveUpsFollowTheElapsedSeconds) {
    struct Case {
        const char* name;
        std::uint64_t log_grows_until;  // log size changes every second up to here
        std::uint64_t slow_health_at;   // a 1 s health check when launched this long
        bool first_boot;
        bool slow_machine;
        std::uint64_t gave_up_at;
        const char* minutes;
    };
    // The rows read as follows: a give-up comes after 90 s of log silence but not before 120 s, so
    // silence from 59 gives up at 149 and silence from 31 at 121, and a growing log hits the cap
    // at 360. Minutes are rounded half up, 150 s gives "3" and 210 s gives "4", with two spelled
    // out. The first-boot mark is 20 s and the slow-machine mark 120 s; a one-second check landing
    // on a mark skips it.
    const Case cases[] = {
        {"silent from the start", 0, 0, true, false, 120, "two"},
        {"90 s silent at 120: give-up wins", 30, 0, true, false, 120, "two"},
        {"89 s silent at 120: phase, then give-up", 31, 0, true, true, 121, "two"},
        {"silent from 59", 59, 0, true, true, 149, "two"},
        {"silent from 60", 60, 0, true, true, 150, "3"},
        {"silent from 119", 119, 0, true, true, 209, "3"},
        {"silent from 120", 120, 0, true, true, 210, "4"},
        {"busy log until the cap", 1000, 0, true, true, 360, "6"},
        {"19 then 21 skips the 20 s mark", 1000, 20, false, true, 360, "6"},
        {"119 then 121 skips the 120 s mark", 1000, 120, true, false, 360, "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // The log grows by one unit per second up to log_grows_until, then stays the same size.
        w.log_size_at = [&c](std::uint64_t s) { return std::min(s, c.log_grows_until); };
        // Only the check made at exactly slow_health_at seconds costs a second; zero disables the
        // slow check.
        w.health_cost = [&c](std::uint64_t s) {
            return c.slow_health_at != 0 && s == c.slow_health_at ? 1000ms : 0ms;
        };
        w.run();
        EXPECT_EQ(w.saw(FIRST_BOOT), c.first_boot);
        EXPECT_EQ(w.saw(SLOW_MACHINE), c.slow_machine);
        // The time the run ended is the give-up moment, since nothing moves the clock after the
        // last step.
        EXPECT_EQ(w.since_launch(), c.gave_up_at);
        EXPECT_EQ(w.error(),
                  std::string("The server did not answer after ") + c.minutes + " minutes." + EXCERPT);
        EXPECT_EQ(w.sign_ins, 0);
        EXPECT_EQ(CHILD_PID.load(), 4001u) << "a server given up on is left running";
    }
}

TEST_F(Startup, ServerThatEndsGivesItsReasonAndTheExcerpt) {
    struct Case {
        int status;
        const char* reason;
    };
    // Ended servers: a normal exit reports its code, and a status carrying a signal (9, or 11 with
    // the core-dump bit 0x80) reports that the system stopped it.
    const Case cases[] = {
        {exited(0), "exit code 0"},
        {exited(1), "exit code 1"},
        {exited(255), "exit code 255"},
        {9, "stopped by the system"},            // SIGKILL
        {0x80 | 11, "stopped by the system"},    // SIGSEGV with a core dump
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        World w;
        // The server ends from the third second; the sequence must notice on its next look without
        // waiting for a give-up.
        w.wait_status = [&c](int, std::uint64_t s) {
            return s >= 3 ? std::optional<int>(c.status) : std::nullopt;
        };
        w.run();
        EXPECT_EQ(w.error(),
                  std::string("The server stopped as it started (") + c.reason + ")." + EXCERPT);
        EXPECT_EQ(w.since_launch(), 3u);
        EXPECT_EQ(w.evictions, 0);
        EXPECT_EQ(w.spawns, 1);
        // An ended server's id is taken back out of CHILD_PID.
        EXPECT_EQ(CHILD_PID.load(), 0u);
    }
}

// The first server ends at 2 s with exit code 1 and a conflict tail, so the sequence asks the
// holder to leave once. The cases cover a relaunch that answers, a relaunch that ends too, and an
// eviction that leaves the port held.
TEST_F(Startup, PortConflictEvictsOnceAndRelaunchesOnce) {
    struct Case {
        const char* name;
        bool relaunched_answers;
        bool evict_frees_port;
        int spawns;
        std::string error;
    };
    const Case cases[] = {
        {"relaunched server answers", true, true, 2, ""},
        {"relaunched server ends too: no second eviction", false, true, 2,
         "The server stopped as it started (exit code 7)." + EXCERPT},
        {"port still held: the first server's reason", false, false, 1,
         "The server stopped as it started (exit code 1)." + EXCERPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.tail = CONFLICT_TAIL;
        w.evict_frees_port = c.evict_frees_port;
        // Launch 1 ends at 2 s with code 1; launch 2, if any, ends at 5 s with code 7.
        w.wait_status = [](int child, std::uint64_t s) -> std::optional<int> {
            if (child == 1 && s >= 2) return exited(1);
            if (child == 2 && s >= 5) return exited(7);
            return std::nullopt;
        };
        // Only the relaunch can answer, and only from 4 s after the first launch, which also
        // checks that the relaunch keeps the first launch's clock.
        w.healthy = [&](int) { return c.relaunched_answers && w.spawns == 2 && w.since_launch() >= 4; };
        w.run();
        EXPECT_EQ(w.evictions, 1);
        EXPECT_EQ(w.spawns, c.spawns);
        EXPECT_EQ(w.error(), c.error);
        EXPECT_EQ(w.sign_ins, c.relaunched_answers ? 1 : 0);
        // STARTING is published once per launch, so its count among the phases equals the number
        // of spawns.
        EXPECT_EQ(std::count(w.phases.begin(), w.phases.end(), STARTING), c.spawns);
    }
}

// The first server ends on a conflict at 10 s; the relaunch never answers and its log keeps
// growing, so the give-up comes at the 360 s cap counted from the first launch.
TEST_F(Startup, RelaunchKeepsCountingFromTheFirstLaunch) {
    World w;
    w.tail = CONFLICT_TAIL;
    w.log_size_at = [](std::uint64_t s) { return s; };
    w.wait_status = [](int child, std::uint64_t s) {
        return child == 1 && s >= 10 ? std::optional<int>(exited(1)) : std::nullopt;
    };
    w.run();
    EXPECT_EQ(w.spawns, 2);
    EXPECT_EQ(w.since_launch(), 360u);
    EXPECT_TRUE(w.saw(FIRST_BOOT));
    EXPECT_EQ(w.error(), "The server did not answer after 6 minutes." + EXCERPT);
}

// A listener that another user owns is never adopted, evicted or signed in to, whether it answers
// before the launch or only during the wait.
TEST_F(Startup, ForeignListenerIsNeverAdoptedAskedToLeaveOrSignedInTo) {
    const std::string foreign =
        "Another user's program holds the port 8877 \u2014 close it or choose another port with "
        "TARNWICK_PORT.";
    {
        SCOPED_TRACE("healthy at the start");
        World w;
        // Healthy at the adoption probe but foreign: the run must end with the foreign sentence
        // before any launch.
        w.owner = PeerOwner::Foreign;
        w.healthy = [](int) { return true; };
        w.run();
        EXPECT_EQ(w.error(), foreign);
        EXPECT_EQ(w.sign_ins, 0);
        EXPECT_EQ(w.spawns, 0);
    }
    {
        SCOPED_TRACE("healthy during the wait, then our server ends on the conflict");
        World w;
        // The probe at call 0 finds nothing; later calls answer but the owner has become foreign,
        // so the answer must not lead to a sign-in.
        w.healthy = [&w](int call) {
            if (call > 0) w.owner = PeerOwner::Foreign;
            return call > 0;
        };
        w.wait_status = [](int, std::uint64_t s) {
            return s >= 3 ? std::optional<int>(exited(1)) : std::nullopt;
        };
        w.tail = CONFLICT_TAIL;
        w.run();
        // Even after our server ends with a conflict tail, a foreign holder yields the foreign
        // sentence and no eviction.
        EXPECT_EQ(w.error(), foreign);
        EXPECT_EQ(w.sign_ins, 0);
        EXPECT_EQ(w.evictions, 0);
        EXPECT_EQ(w.spawns, 1);
    }
}

// When port_owner answers Unknown, the run ends at once with the unknown-owner sentence, never
// evicting or signing in, and never waiting for a give-up.
TEST_F(Startup, PortWhoseOwnerCannotBeToldEndsTheStartAtOnce) {
    const std::string unknown =
        "The shell could not tell whose program answers on the port 8877 \u2014 try again, or "
        "choose another port with TARNWICK_PORT.";
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        int spawns;
        std::uint64_t ends_at;  // whole seconds since the launch
    };
    // Each row gives the expected spawns and end time: 0 and 0 when the probe answers, 1 and 3
    // when our launch first answers on call 3, 1 and 2 when our server ends on a conflict at 2 s.
    const std::vector<Case> cases = {
        {"healthy at the start",
         [](World& w) { w.healthy = [](int) { return true; }; }, 0, 0},
        {"our launch answers, its owner cannot be looked up",
         [](World& w) { w.healthy = [](int call) { return call == 3; }; }, 1, 3},
        {"our server ends on the conflict",
         [](World& w) {
             w.wait_status = [](int, std::uint64_t s) {
                 return s >= 2 ? std::optional<int>(exited(1)) : std::nullopt;
             };
             w.tail = CONFLICT_TAIL;
         },
         1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // Unknown is set before each case's arrangement, which only scripts health and the
        // server's end.
        w.owner = PeerOwner::Unknown;
        c.arrange(w);
        w.run();
        EXPECT_EQ(w.error(), unknown);
        EXPECT_EQ(w.sign_ins, 0);
        EXPECT_EQ(w.evictions, 0);
        EXPECT_EQ(w.spawns, c.spawns);
        // ends_at matches the moment the owner question first arises, proving nothing waited past
        // it.
        EXPECT_EQ(w.since_launch(), c.ends_at) << "no waiting for a give-up";
    }
}

// A server that answers the adoption probe and is ours is signed in to directly, with no launch,
// hardware check, sleep or folder setup.
TEST_F(Startup, HealthyServerOfOursIsAdoptedWithoutPreparation) {
    World w;
    // A published child id from before the run must survive the adoption untouched.
    CHILD_PID.store(77);
    w.healthy = [](int call) { return call == 0; };
    write_file(w.resources() + "/models/a.bin", "model");
    w.shared->lock()->first_run = true;
    w.run();
    EXPECT_EQ(w.sign_ins, 1);
    // The sum is zero only when each of the three counters is zero.
    EXPECT_EQ(w.spawns + w.hw_starts + w.sleeps, 0);
    // Neither the support folder nor the home folder holding the log is created on adoption.
    EXPECT_FALSE(std::filesystem::exists(w.support()));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "home"));
    EXPECT_EQ(CHILD_PID.load(), 77u);
    auto g = w.shared->lock();
    // first_run keeps the value set before the run, although models exist in the bundle and no
    // marker exists.
    EXPECT_TRUE(g->first_run) << "left to the sign-in";
    EXPECT_EQ(g->log_path, w.dir / "home/Library/Logs/Tarnwick.log");
}

// An earlier build, or a restored backup, may have left them open while the
// server kept running: they are ours alone before the sign-in reads the token.
TEST_F(Startup, AdoptionMakesAnOpenAppdataAndLogOursAloneFirst) {
    // The adopted server's appdata folder and log start with group and world access; the sign-in
    // must find them narrowed to the owner, with the log's content kept.
    World w;
    w.healthy = [](int call) { return call == 0; };
    const std::string appdata = w.support() + "/appdata";
    const std::string log = w.dir / "home/Library/Logs/Tarnwick.log";
    std::filesystem::create_directories(appdata);
    write_file(log, "velmora: an older line\n");
    chmod(appdata.c_str(), 0755);
    chmod(log.c_str(), 0644);
    // Permission bits of a path, or 0 when stat fails, so a missing path cannot pass for a mode.
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    };
    std::optional<std::pair<mode_t, mode_t>> at_sign_in;
    // Modes are sampled inside the sign-in, so the narrowing must happen before it, not after.
    w.on_sign_in = [&] { at_sign_in = {mode(appdata), mode(log)}; };
    w.run();
    EXPECT_EQ(w.spawns, 0);
    // 0700 for the folder and 0600 for the log: owner access only.
    EXPECT_EQ(at_sign_in, std::make_pair(mode_t{0700}, mode_t{0600}));
    EXPECT_EQ(tw::test::read_file(log), "velmora: an older line\n");
    EXPECT_EQ(w.error(), "");
}

// The appdata marker file decides first_run and whether the hardware check starts; the flag is
// preset to the opposite to prove the sequence sets it rather than keeping it.
TEST_F(Startup, MarkerDecidesFirstRunAndTheHardwareCheck) {
    for (bool marker : {true, false}) {
        SCOPED_TRACE(marker);
        World w;
        // With the marker present the run is not a first run, so no hardware check.
        if (marker) write_file(w.support() + "/appdata/machine_id.txt", "m");
        w.shared->lock()->first_run = marker;  // the opposite of what it must become
        w.healthy = [](int call) { return call == 1; };
        w.on_sign_in = [&w, marker] { EXPECT_EQ(w.shared->lock()->first_run, !marker); };
        w.run();
        // The launch must also create the three folders below in both cases.
        EXPECT_EQ(w.hw_starts, marker ? 0 : 1);
        EXPECT_EQ(w.sign_ins, 1);
        for (const char* folder : {"support/appdata", "support/data", "home/Library/Logs"})
            EXPECT_TRUE(std::filesystem::is_directory(w.dir / folder)) << folder;
    }
}

// Models are copied from the bundle through a partial folder and renamed when whole: an existing
// models folder, even empty, prevents a copy, and a leftover partial folder is discarded, not
// merged.
TEST_F(Startup, ModelsAreCopiedOnceAndOnlyWhole) {
    struct Case {
        const char* name;
        bool bundle_has_models;
        bool already_there;
        bool leftover_partial;
        bool copies;
    };
    // Columns: bundle has models, models folder already exists, partial leftover exists, a copy is
    // expected.
    const Case cases[] = {
        {"first time", true, false, false, true},
        {"already there (even empty)", true, true, false, false},
        {"nothing in the bundle", false, false, false, false},
        {"leftover of an interrupted copy", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.bundle_has_models) write_file(w.resources() + "/models/sub/m.bin", "weights");
        if (c.already_there) std::filesystem::create_directories(w.support() + "/data/models");
        // The stale file must appear neither in the final folder nor in a surviving partial
        // folder.
        if (c.leftover_partial) write_file(w.support() + "/data/models.partial/stale.bin", "old");
        w.healthy = [](int call) { return call == 1; };
        w.run();
        EXPECT_EQ(w.saw(COPYING), c.copies);
        EXPECT_EQ(tw::test::read_file(w.support() + "/data/models/sub/m.bin"),
                  c.copies ? "weights" : "");
        // read_file is expected to give "" for the absent file when no copy happens.
        EXPECT_FALSE(std::filesystem::exists(w.support() + "/data/models/stale.bin"));
        EXPECT_FALSE(std::filesystem::exists(w.support() + "/data/models.partial"));
    }
}

// A failed spawn ends the run with the system's own message after the launch sentence, leaving the
// phase at STARTING and sleeping not at all.
TEST_F(Startup, LaunchFailureEndsTheRunWithTheSystemsWords) {
    World w;
    w.spawn_failure = "No such file or directory (os error 2)";
    w.run();
    EXPECT_EQ(w.error(), "The server could not start: No such file or directory (os error 2)");
    EXPECT_EQ(w.shared->lock()->phase, STARTING);
    EXPECT_EQ(w.sleeps, 0);
}

// The real spawn step runs against a resources folder that has the backend folder but a missing
// runtime, or a runtime file that the system refuses to execute.
TEST_F(Startup, RealLaunchOfAMissingOrNonExecutableRuntime) {
    struct Case {
        const char* name;
        bool runtime_present;
        std::string error;
    };
    const Case cases[] = {
        {"missing", false, "The server could not start: No such file or directory (os error 2)"},
        {"not executable", true, "The server could not start: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        std::filesystem::create_directories(w.resources() + "/app/backend");
        // The runtime file holds only a shell line; the expected error for this case is Permission
        // denied.
        if (c.runtime_present) write_file(w.resources() + "/runtime/bin/python3", "#!/bin/sh\n");
        StartupIo io = w.io();
        // Only the spawn is real; every other step stays scripted.
        io.spawn_server = real_startup_io().spawn_server;
        start_server(w.shared, 8877, io);
        EXPECT_EQ(w.error(), c.error);
        EXPECT_EQ(CHILD_PID.load(), 0u);
    }
}

// A quit seen before or during the start means no further launch, no error sentence, no sign-in
// and no kill from the sequence; only a server already seen to end is reaped.
TEST_F(Startup, QuitBeforeOrDuringTheStartSpawnsNothingMore) {
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        int spawns;
        int hw_starts;  // no marker: a first run
        std::vector<pid_t> reaped;  // only a server seen to have ended
    };
    // Builds an arrangement where the first server ends on a conflict at 2 s and the quit flag
    // rises inside the eviction, with the port freed or not.
    const auto quit_during_eviction = [](bool port_freed) {
        return [port_freed](World& w) {
            w.tail = CONFLICT_TAIL;
            w.evict_frees_port = port_freed;
            w.wait_status = [](int, std::uint64_t s) {
                return s >= 2 ? std::optional<int>(exited(1)) : std::nullopt;
            };
            // The quit lands after the eviction began but before any relaunch could happen.
            w.on_evict = [] { QUITTING.store(true); };
        };
    };
    // Rows: quit before the launch spawns nothing; quit in either eviction keeps the single spawn
    // and reaps 4001, which was seen to end; quit during the wait leaves the running server to be
    // neither killed nor reaped.
    const Case cases[] = {
        {"quit under way before the launch", [](World&) { QUITTING.store(true); }, 0, 0, {}},
        {"quit during an eviction that freed the port", quit_during_eviction(true), 1, 1, {4001}},
        {"quit during an eviction that left the port held", quit_during_eviction(false), 1, 1,
         {4001}},
        {"quit during the wait",
         [](World& w) {
             w.healthy = [](int call) {
                 if (call == 3) QUITTING.store(true);
                 return false;
             };
         },
         1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUITTING.store(false);
        World w;
        c.arrange(w);
        // A sentinel error proves the sequence writes no error of its own after a quit.
        w.shared->lock()->error = "untouched";
        w.run();
        EXPECT_EQ(w.spawns, c.spawns);
        EXPECT_EQ(w.hw_starts, c.hw_starts);
        EXPECT_EQ(w.error(), "untouched");
        EXPECT_EQ(w.sign_ins, 0);
        // The sequence itself must never call kill_process in these cases.
        EXPECT_TRUE(w.kills.empty());
        EXPECT_EQ(w.waited, c.reaped);
    }
}

// The quit lands while the spawn runs: before or after the launch publishes
// the new child's id. Either way the quit's own take cannot have told that
// child anything, so the launch must end it, and reap it, itself.
TEST_F(Startup, QuitDuringTheSpawnEndsAndReapsTheNewChild) {
    // A road is one way of reaching start_server, with the launch number at which the quit lands.
    struct Road {
        const char* name;
        int quitting_spawn;  // which launch of the run the quit meets
        std::function<void(World&, const StartupIo&)> drive;
    };
    // The roads: a first launch, a relaunch after the first server ends on a conflict at 2 s, a
    // restart through run_restart with RESTART_IN_PROGRESS set, and a recovery through
    // recover_server whose health probe never answers.
    const Road roads[] = {
        {"first launch", 1, [](World& w, const StartupIo& io) { start_server(w.shared, 8877, io); }},
        {"relaunch after an eviction", 2,
         [](World& w, const StartupIo& io) {
             w.tail = CONFLICT_TAIL;
             w.wait_status = [](int child, std::uint64_t s) {
                 return child == 1 && s >= 2 ? std::optional<int>(exited(1)) : std::nullopt;
             };
             start_server(w.shared, 8877, io);
         }},
        {"restart", 1,
         [](World& w, const StartupIo& io) {
             // Set before run_restart so the test can check the flag is cleared even when the
             // restart ends in a quit.
             RESTART_IN_PROGRESS.store(true);
             run_restart(w.shared, 8877,
                         [&io](SharedRef s, std::uint16_t port) { start_server(s, port, io); });
         }},
        {"recovery", 1,
         [](World& w, const StartupIo& io) {
             // Supervision wiring for recover_server: a virtual clock, a probe that never answers,
             // a sign-in that fails the test if reached, the launch routed to this road's
             // StartupIo and a recovery log in the temporary folder.
             tw::test::VirtualClock clock;
             SetOnce<tw::fw::AppHandle> no_handle;
             SetOnce<std::string> no_start_url;
             const SupervisionIo supervision{
                 &clock.timing(),
                 [](std::uint16_t) { return false; },
                 [](const SharedRef&, std::uint16_t) { FAIL() << "nothing answered"; },
                 [&io](SharedRef s, std::uint16_t port) { start_server(s, port, io); },
                 [&w] { return w.dir / "recovery.log"; },
                 &no_handle,
                 &no_start_url,
             };
             recover_server(w.shared, 8877, "watchdog", supervision);
         }},
    };
    // The quit's own steps: the flag, then the take and its kill.
    const auto quit = [] {
        QUITTING.store(true);
        // exchange takes the id and leaves 0 in one step, so the quit kills only what it removed;
        // a 0 means there was nothing to kill.
        if (const std::uint32_t pid = CHILD_PID.exchange(0)) kill_process(pid);
    };
    for (const Road& road : roads) {
        // Each road runs twice: the quit lands before the new id is published, when the quit finds
        // nothing to kill, or after, when it kills the new child itself.
        for (const bool quit_before_publish : {true, false}) {
            SCOPED_TRACE(std::string(road.name) +
                         (quit_before_publish ? ", quit before the id is published"
                                              : ", quit after the id is published"));
            // Every flag is reset so the restart road and the quit from the previous pass cannot
            // leak into this one.
            tw::test::reset_flags();
            World w;
            // The marker makes these runs not first runs, so no hardware check runs.
            write_file(w.support() + "/appdata/machine_id.txt", "m");
            // Real pid of the child this pass launches, read after the run to check it was reaped.
            pid_t child = 0;
            int health_calls_at_quit = -1;
            StartupIo io = w.io();
            const auto fake_spawn = io.spawn_server;
            // Launches preceding the quitting one use the fake spawn; the quitting one starts a
            // real sleep 60 child and runs the quit around the publish of its id.
            io.spawn_server = [&](const std::string& resources, const std::string& support,
                                  std::uint16_t port) -> std::variant<Child, SpawnError> {
                if (w.spawns + 1 != road.quitting_spawn)
                    return fake_spawn(resources, support, port);
                ++w.spawns;
                // A real long-lived child, so a missing kill would leave it running well past the
                // test's checks.
                EXPECT_FALSE(spawn_command(Command{"sleep", {"60"}, {}, {}}, -1, -1, -1, &child));
                if (quit_before_publish) quit();
                CHILD_PID.store(static_cast<std::uint32_t>(child));
                if (!quit_before_publish) quit();
                // Health checks counted up to the quit; any later check would mean the sequence
                // kept waiting after it.
                health_calls_at_quit = w.health_calls;
                return Child{child, {}};
            };
            // The real kill, so a kill from either the quit or the launch really ends the child.
            io.kill_process = real_startup_io().kill_process;
            // The real wait only for the real child; the fake ones are only counted.
            const auto count_wait = io.wait_for_end;
            // Only the real child gets the real blocking wait; the fake pids 4001 and up do not
            // exist and are only counted.
            io.wait_for_end = [&](const Child& c) {
                if (c.pid == child)
                    real_startup_io().wait_for_end(c);
                else
                    count_wait(c);
            };

            road.drive(w, io);

            // ASSERT stops this pass if the quitting launch was never reached.
            ASSERT_GT(child, 0);
            errno = 0;
            // waitpid failing with ECHILD means no unreaped child with that pid remains, so it was
            // ended and reaped.
            const bool reaped = waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
            EXPECT_TRUE(reaped) << "the new child must be ended and reaped, not left running";
            if (!reaped) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            EXPECT_EQ(CHILD_PID.load(), 0u);
            EXPECT_EQ(w.spawns, road.quitting_spawn);
            // Equality shows no health check ran after the quit.
            EXPECT_EQ(w.health_calls, health_calls_at_quit) << "no wait after the quit";
            EXPECT_EQ(w.sign_ins, 0);
            // The restart road must clear the restart flag even when the start ends in a quit.
            EXPECT_FALSE(RESTART_IN_PROGRESS.load());
        }
    }
}

// After a conflict at 2 s the eviction succeeds, but the relaunch fails to spawn; the run must end
// with the launch error, not the first server's exit.
TEST_F(Startup, RelaunchThatFailsAfterAnEvictionEndsWithTheLaunchError) {
    World w;
    w.tail = CONFLICT_TAIL;
    w.wait_status = [](int child, std::uint64_t s) {
        return child == 1 && s >= 2 ? std::optional<int>(exited(1)) : std::nullopt;
    };
    // The failure is armed inside the eviction, so only the relaunch meets it.
    w.on_evict = [&w] { w.spawn_failure = "No such file or directory (os error 2)"; };
    w.run();
    EXPECT_EQ(w.evictions, 1);
    EXPECT_EQ(w.spawns, 1);
    EXPECT_EQ(w.error(), "The server could not start: No such file or directory (os error 2)");
    EXPECT_EQ(w.shared->lock()->phase, STARTING);
    // The phases show a check, the first start, the eviction and the second start; the failed
    // relaunch leaves STARTING as the final phase.
    EXPECT_EQ(w.phases, (std::vector<std::string>{"Checking the workspace\u2026", STARTING,
                                                  EVICTING, STARTING}));
    EXPECT_EQ(CHILD_PID.load(), 0u);
    EXPECT_EQ(w.sign_ins, 0);
}

// Faults inside the sequence become an error sentence and never an exception, and each stops
// before any launch.
TEST_F(Startup, InternalFaultsEndWithAnErrorSentenceInsteadOfAnException) {
    struct Case {
        const char* name;
        std::function<void(World&, StartupIo&)> arrange;
        std::string error;
    };
    // Rows: no program folder, a hardware check that cannot start, and a step that throws, whose
    // message is kept in parentheses.
    const Case cases[] = {
        {"own path not found", [](World& w, StartupIo&) { w.resources_found = false; },
         "The server could not start: the shell could not find its own program folder."},
        {"hardware-check thread cannot start",
         [](World& w, StartupIo&) { w.hw_failure = "Resource temporarily unavailable (os error 11)"; },
         "The server could not start: the hardware check could not be started (Resource "
         "temporarily unavailable (os error 11))."},
        {"a step throws",
         [](World&, StartupIo& io) {
             // log_size is read before any launch here, since the case still expects zero spawns.
             io.log_size = []() -> std::uint64_t { throw std::runtime_error("disk gone"); };
         },
         "The server could not start: an internal error stopped the start-up (disk gone)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        StartupIo io = w.io();
        c.arrange(w, io);
        // Runs directly with the modified StartupIo instead of World::run, which would rebuild the
        // fakes.
        EXPECT_NO_THROW(start_server(w.shared, 8877, io));
        EXPECT_EQ(w.error(), c.error);
        // None of these faults gets as far as a launch.
        EXPECT_EQ(w.spawns, 0);
    }
}

// A server of an earlier run (crashed before a recovery, or given up on) is
// replaced in CHILD_PID by the next launch; it must still be reaped.
TEST_F(Startup, ServerOfAnEarlierLaunchIsReapedByTheNextLaunch) {
    // CHILD_PID holds the earlier server's id before the run; the new launch overwrites it and
    // must reap the earlier one now if it ended, later if it runs, and not at all if none existed.
    struct Case {
        const char* name;
        std::uint32_t previous;
        bool previous_ended;
        bool quit_during_spawn;
        std::vector<pid_t> reaped_now;
        std::vector<pid_t> reaped_later;
    };
    // The last row raises QUITTING right after the spawn, so only the new child 4001 is reaped now
    // and the earlier one is left alone.
    const Case cases[] = {
        {"ended: reaped at once", 4000, true, false, {4000}, {}},
        {"still running: reaped when it ends", 4000, false, false, {}, {4000}},
        {"none", 0, false, false, {}, {}},
        // Only the new child is ended and reaped, by the launch itself.
        {"a quit during the spawn may have taken it: left alone", 4000, true, true, {4001}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::reset_flags();
        World w;
        write_file(w.support() + "/appdata/machine_id.txt", "m");
        CHILD_PID.store(c.previous);
        // Child 0 is pid 4000, the earlier server; only it can have ended, and only in the rows
        // that say so.
        w.wait_status = [&c](int child, std::uint64_t) {
            return child == 0 && c.previous_ended ? std::optional<int>(exited(0)) : std::nullopt;
        };
        w.healthy = [](int call) { return call == 1; };
        StartupIo io = w.io();
        const auto spawn = io.spawn_server;
        // The wrapper keeps the fake spawn's results and can raise the quit flag just after the
        // spawn returns.
        io.spawn_server = [&](const std::string& r, const std::string& s, std::uint16_t port) {
            auto started = spawn(r, s, port);
            if (c.quit_during_spawn) QUITTING.store(true);
            return started;
        };
        start_server(w.shared, 8877, io);
        // waited lists the reaps done at once and reaped_later those left until the child ends.
        EXPECT_EQ(w.waited, c.reaped_now);
        EXPECT_EQ(w.reaped_later, c.reaped_later);
        EXPECT_EQ(w.spawns, 1);
    }
    tw::test::reset_flags();
}

// The quit takes CHILD_PID and then kills what it took. An ended server is
// reaped only after its id left CHILD_PID, so the quit's kill can only meet
// our own zombie, never a process that got the id after the reap.
TEST_F(Startup, EndedServerKeepsItsIdUntilItLeftChildPid) {
    // A real child that exits at once: the sequence must clear CHILD_PID before reaping it, and a
    // quit that takes the id just after the end is seen must still find our own zombie.
    for (const bool quit_at_the_end : {false, true}) {
        SCOPED_TRACE(quit_at_the_end ? "a quit takes the id right after the end is seen"
                                     : "no quit");
        tw::test::reset_flags();
        World w;
        write_file(w.support() + "/appdata/machine_id.txt", "m");
        pid_t child = 0;
        bool kill_met_our_child = false;
        StartupIo io = w.io();
        io.spawn_server = [&](const std::string&, const std::string&,
                              std::uint16_t) -> std::variant<Child, SpawnError> {
            // A real child that ends at once with code 3, giving a genuine exit status to read.
            EXPECT_FALSE(spawn_command(Command{"sh", {"-c", "exit 3"}, {}, {}}, -1, -1, -1, &child));
            CHILD_PID.store(static_cast<std::uint32_t>(child));
            // Ended before the first look, whatever the virtual clock says.
            EXPECT_TRUE(tw::test::wait_until([&] { return Child{child, {}}.try_wait().has_value(); }));
            return Child{child, {}};
        };
        // Wraps the real try_wait; when the end is first seen and a quit is wanted, the quit takes
        // CHILD_PID at exactly that moment.
        io.try_wait = [&](const Child& c) {
            const auto end = c.try_wait();
            if (end && quit_at_the_end) {
                QUITTING.store(true);
                // Taken like the quit does, so the check below sees what a quit's kill would meet.
                const auto taken = static_cast<pid_t>(CHILD_PID.exchange(0));
                siginfo_t info{};
                // waitid with WNOWAIT looks at the zombie without reaping it; success with our pid
                // shows the id still named our ended child.
                kill_met_our_child = taken == child &&
                                     waitid(P_PID, static_cast<id_t>(taken), &info,
                                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                     info.si_pid == child;
            }
            return end;
        };
        // The real blocking reap, so the checks below see whether the sequence reaped the child.
        io.wait_for_end = real_startup_io().wait_for_end;
        start_server(w.shared, 8877, io);

        ASSERT_GT(child, 0);
        EXPECT_EQ(w.error(), "The server stopped as it started (exit code 3)." + EXCERPT);
        EXPECT_EQ(CHILD_PID.load(), 0u);
        errno = 0;
        // ECHILD from a non-blocking waitpid means the child is already reaped.
        const bool reaped = waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
        if (quit_at_the_end) {
            EXPECT_TRUE(kill_met_our_child) << "the id was free when the quit took it";
            // With the quit holding the id, the sequence must leave the zombie; the test reaps it
            // itself so no process is left behind.
            EXPECT_FALSE(reaped) << "the quit's kill may still come: the zombie stays";
            if (!reaped) waitpid(child, nullptr, 0);
        } else {
            EXPECT_TRUE(reaped) << "an ended server must be reaped";
        }
    }
    tw::test::reset_flags();
}

// With SIGCHLD ignored somewhere up the line, the system reaps the server and
// its status is lost; the end must still be seen at once.
TEST_F(Startup, ServerReapedElsewhereIsSeenToEndAtOnce) {
    // The end is reported from 2 s with no status, as when the system reaps the child itself.
    World w;
    StartupIo io = w.io();
    // ChildEnd{} carries no status, which the error sentence turns into "exit code unknown".
    io.try_wait = [&w](const Child&) -> std::optional<ChildEnd> {
        if (w.since_launch() >= 2) return ChildEnd{};
        return std::nullopt;
    };
    start_server(w.shared, 8877, io);
    // The end is reported at the first look from 2 s on, with no wait for a give-up.
    EXPECT_EQ(w.error(), "The server stopped as it started (exit code unknown)." + EXCERPT);
    EXPECT_EQ(w.since_launch(), 2u);
    EXPECT_EQ(CHILD_PID.load(), 0u);
}

// When the launch reports the log could not be opened, the error names the log and its reason
// instead of an excerpt, the log is never read, and a note goes to stderr.
TEST_F(Startup, UnusableLogIsNamedInTheErrorInsteadOfItsLines) {
    const std::string reason = "Is a directory (os error 21)";
    struct Case {
        const char* name;
        std::function<std::optional<int>(int, std::uint64_t)> wait_status;
        std::string sentence;
    };
    // Rows: a server that ends at 2 s, and one that never answers and is given up on at two
    // minutes.
    const Case cases[] = {
        {"ended, with a port conflict in an old log that is not read",
         [](int, std::uint64_t s) { return s >= 2 ? std::optional<int>(exited(1)) : std::nullopt; },
         "The server stopped as it started (exit code 1)."},
        {"given up on", [](int, std::uint64_t) { return std::optional<int>(); },
         "The server did not answer after two minutes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.tail = CONFLICT_TAIL;
        w.wait_status = c.wait_status;
        StartupIo io = w.io();
        const auto spawn = io.spawn_server;
        // Each fake launch is marked as having failed to open its log with the given reason.
        io.spawn_server = [&](const std::string& r, const std::string& s, std::uint16_t port) {
            auto started = spawn(r, s, port);
            // std::get throws if the fake spawn failed, which it never does here.
            std::get<Child>(started).log_failure = reason;
            return started;
        };
        // A read of the log would report a failure, which also proves that the conflict tail
        // cannot lead to an eviction.
        io.log_tail = [](std::uint64_t, std::size_t) -> std::string {
            ADD_FAILURE() << "the log is not read";
            return {};
        };
        // stderr is captured around the run so the exact notice can be compared.
        testing::internal::CaptureStderr();
        start_server(w.shared, 8877, io);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string log = w.dir / "home/Library/Logs/Tarnwick.log";
        // The sentence is followed by a paragraph naming the log path and the reason instead of
        // the log excerpt.
        EXPECT_EQ(w.error(), c.sentence + "\n\nThe log " + log + " could not be opened (" + reason +
                                 "), so the server's output was not kept.");
        EXPECT_EQ(w.evictions, 0);
        // Exactly one notice line is expected on stderr, naming the log, its reason and that
        // output is discarded.
        EXPECT_EQ(err, "tarnwick: the log " + log + " could not be opened (" + reason +
                           "); the server's output is discarded\n");
    }
}
