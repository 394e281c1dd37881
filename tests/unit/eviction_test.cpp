#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "shell/eviction.hpp"
#include "shell/http_client.hpp"
#include "shell/process.hpp"
#include "shell/state.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;

TEST(Eviction, ListenerIdsFromLsofLines) {
    EXPECT_EQ(parse_pid_lines("123\n+123\n-1\n-123\n12a\n\n4294967296\n 77 \r\n4294967295\n"),
              (std::vector<std::uint32_t>{123, 123, 77, 4294967295u}));
    EXPECT_TRUE(parse_pid_lines("").empty());
}

namespace {

// An older copy of the workspace: its file name puts "velmora" on its command
// line; "obey" leaves on POST /api/system/quit, "ignore" stays.
const char* STAND_IN = R"(import http.server, sys, threading
port, mode = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'{}')
        if mode == 'obey' and self.path == '/api/system/quit':
            threading.Thread(target=self.server.shutdown).start()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', port), Handler)
server.serve_forever()
server.server_close()
)";

// Each test: its own port and folder; it ends and reaps only its own child.
class EvictionOnRealProcesses : public testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed";
        port = tw::test::free_port();
        shared = make_shared_state(port);
        tw::test::write_file(dir / "old_velmora_server.py", STAND_IN);
    }
    void TearDown() override {
        QUITTING.store(false);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void start(std::vector<std::string> args) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_FALSE(spawn_command(Command{"python3", std::move(args), {}, dir.path()}, -1,
                                   null_fd, null_fd, &pid));
        close(null_fd);
        // A busy machine may take many seconds to start Python.
        ASSERT_TRUE(tw::test::wait_until([&] { return port_open(port); })) << "the listener did not come up";
    }

    // The child's wait status, after the eviction has returned; -1 when it
    // did not end.
    int reap() {
        int status = 0;
        if (!tw::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
        pid = 0;
        return status;
    }

    bool evict() {
        // Real sleeps, recorded.
        Timing timing = real_timing();
        timing.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (sleeps.size() == quit_at_sleep) QUITTING.store(true);
            std::this_thread::sleep_for(d);
        };
        return evict_port_holder(shared, port, timing);
    }

    std::string phase() { return shared->lock()->phase; }

    tw::test::TempDir dir;
    std::uint16_t port = 0;
    SharedRef shared;
    pid_t pid = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    std::size_t quit_at_sleep = 0;  // the shell starts to quit during this sleep; 0: never
};

const std::string EVICTION_PHASE =
    "Another copy of the workspace holds its port \u2014 asking it to leave\u2026";

}  // namespace

TEST_F(EvictionOnRealProcesses, CopyThatObeysTheQuitLeavesWithoutAKill) {
    start({dir / "old_velmora_server.py", std::to_string(port), "obey"});
    EXPECT_TRUE(evict());
    EXPECT_EQ(phase(), EVICTION_PHASE);
    const int status = reap();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(sleeps.empty());
    EXPECT_LE(sleeps.size(), 6u);
}

TEST_F(EvictionOnRealProcesses, CopyThatIgnoresTheQuitIsKilled) {
    start({dir / "old_velmora_server.py", std::to_string(port), "ignore"});
    EXPECT_TRUE(evict());
    const int status = reap();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_GT(sleeps.size(), 6u);  // the first six probes found it still there
}

TEST_F(EvictionOnRealProcesses, ForeignListenerIsNeverKilled) {
    start({"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
           dir.path()});
    EXPECT_FALSE(evict());
    EXPECT_EQ(phase(), EVICTION_PHASE);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(16, 500ms));
    EXPECT_TRUE(port_open(port));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the foreign listener must still run";
}

TEST_F(EvictionOnRealProcesses, QuitDuringTheEvictionLooksUpAndEndsNobody) {
    start({dir / "old_velmora_server.py", std::to_string(port), "ignore"});
    quit_at_sleep = 1;
    EXPECT_FALSE(evict());
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(6, 500ms))
        << "the quit request's own wait, and no probes after the tools";
    EXPECT_TRUE(port_open(port));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the older copy must not be ended";
}

// The quit comes while ps reads the holder's command line: nobody is ended
// after it. The fake ps tells when it runs and waits to be let go.
TEST_F(EvictionOnRealProcesses, QuitWhileTheCommandLineIsReadEndsNobody) {
    start({dir / "old_velmora_server.py", std::to_string(port), "ignore"});
    const std::string tools = dir / "tools";
    const std::string gate = dir / "ps-gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    tw::test::write_file(tools + "/ps", "#!/bin/sh\ntouch \"" + dir / "ps-started" +
                                            "\"\nread _ < \"" + gate + "\"\nexec /usr/bin/ps \"$@\"\n");
    std::filesystem::permissions(tools + "/ps", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    tw::test::EnvGuard tools_first("PATH", tools + ":" + (path ? path : "/usr/bin:/bin"));

    auto eviction = std::async(std::launch::async, [this] { return evict(); });
    const bool ps_ran = tw::test::wait_until([&] { return std::filesystem::exists(dir / "ps-started"); });
    QUITTING.store(true);
    // Opening the gate lets the fake ps go on, with or without a run of it.
    if (ps_ran) close(open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(eviction.get());
    ASSERT_TRUE(ps_ran) << "the eviction never read a command line";
    EXPECT_TRUE(port_open(port));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the older copy must not be ended";
}
