#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sandbox.hpp"
#include "shell/sign_in.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;
using tw::test::TempDir;
using tw::test::write_file;

namespace {

struct Request {
    std::string method, path, token;
    int timeout_s;
};

// The server's answers and the support directory, with a record of every
// request and sleep.
struct FakeServer {
    TempDir dir;
    std::optional<std::string> auth_state = R"({"needs_setup":false})";
    PeerOwner owner = PeerOwner::Ours;
    std::vector<std::string> gets;
    std::vector<Request> requests;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> log_lines;

    std::string support() const { return dir / "support"; }
    void put(const std::string& name, const std::string& bytes) {
        write_file(support() + "/appdata/" + name, bytes);
    }

    SignInIo io() {
        SignInIo io;
        io.port_owner = [this](std::uint16_t) { return owner; };
        io.http_get = [this](std::uint16_t port, std::string_view path, int timeout_s) {
            EXPECT_EQ(port, 8877);
            EXPECT_EQ(timeout_s, 4);
            gets.emplace_back(path);
            return auth_state;
        };
        io.http_request = [this](std::uint16_t, std::string_view method, std::string_view path,
                                 std::string_view token, int timeout_s) {
            requests.push_back({std::string(method), std::string(path), std::string(token), timeout_s});
            return std::optional<HttpReply>();
        };
        io.support_dir = [this] { return support(); };
        io.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        io.log_line = [this](const std::string& line) { log_lines.push_back(line); };
        return io;
    }
};

}  // namespace

TEST(SignIn, SetupIsPendingOnlyForTheExact18Characters) {
    struct Case {
        std::optional<std::string> answer;
        bool pending;
    };
    const Case cases[] = {
        {R"({"needs_setup":true})", true},
        {R"(HTTP/1.1 200 OK\r\n\r\n{"a":1,"needs_setup":true,"b":2})", true},
        {R"({"needs_setup":trueish})", true},  // the sequence itself is what counts
        {R"({"needs_setup": true})", false},
        {R"({"needs_setup" :true})", false},
        {R"({"needs_setup":True})", false},
        {R"({"needs_setup":false})", false},
        {R"({needs_setup:true})", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.value_or("(no answer)"));
        FakeServer server;
        server.auth_state = c.answer;
        server.put("setup_code.txt", " ABCD-EFGH \n");
        server.put("device_token.txt", "tok\n");
        auto shared = make_shared_state(8877);
        sign_in(shared, 8877, server.io());
        auto g = shared->lock();
        EXPECT_EQ(g->first_run, c.pending);
        EXPECT_EQ(g->setup_code, c.pending ? "ABCD-EFGH" : "");
        EXPECT_EQ(g->open_url, c.pending ? "/" : "/api/auth/device-login?t=tok");
        EXPECT_EQ(server.sleeps, c.pending ? std::vector{std::chrono::milliseconds(1s)}
                                           : std::vector<std::chrono::milliseconds>{});
        EXPECT_EQ(server.gets, std::vector<std::string>{"/api/auth/state"});
    }
}

TEST(SignIn, EntryPathCarriesTheTrimmedEncodedToken) {
    struct Case {
        std::optional<std::string> file;
        std::string open_url;
        std::string header_token;
    };
    const Case cases[] = {
        {"abc123\n", "/api/auth/device-login?t=abc123", "abc123"},
        {"\r\n\t a&b c#d%e+f=g/h?i \u00a0\n", "/api/auth/device-login?t=a%26b%20c%23d%25e%2Bf%3Dg%2Fh%3Fi",
         "a&b c#d%e+f=g/h?i"},
        {"Az09-._~", "/api/auth/device-login?t=Az09-._~", "Az09-._~"},
        {"caf\u00e9", "/api/auth/device-login?t=caf%C3%A9", "caf\u00e9"},
        {" \n\t", "/", ""},
        {"bad\xff", "/", ""},
        {std::nullopt, "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open_url);
        FakeServer server;
        if (c.file) server.put("device_token.txt", *c.file);
        auto shared = make_shared_state(8877);
        sign_in(shared, 8877, server.io());
        EXPECT_EQ(shared->lock()->open_url, c.open_url);
        ASSERT_EQ(server.requests.size(), 1u);
        const Request& notice = server.requests[0];
        EXPECT_EQ(notice.method, "POST");
        EXPECT_EQ(notice.path, "/api/system/foreground");
        EXPECT_EQ(notice.token, c.header_token);
        EXPECT_EQ(notice.timeout_s, 3);
    }
}

TEST(SignIn, TokenTooLongForAnEntryPathEntersAtTheRootAndSaysWhy) {
    struct Case {
        std::string token;
        bool fits;
    };
    const Case cases[] = {
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {std::string(1365, '&'), true},   // 4095 once encoded
        {std::string(1366, '&'), false},  // 4098 once encoded
        {std::string(105 * 1024, 'k'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.token.size()) + " x " + c.token.substr(0, 1));
        FakeServer server;
        server.put("device_token.txt", c.token + "\n");
        auto shared = make_shared_state(8877);
        sign_in(shared, 8877, server.io());
        const std::string encoded_length = std::to_string(percent_encode(c.token).size());
        EXPECT_EQ(shared->lock()->open_url, c.fits ? entry_path(c.token) : "/");
        if (c.fits) {
            EXPECT_TRUE(server.log_lines.empty());
            continue;
        }
        ASSERT_EQ(server.log_lines.size(), 1u);
        const std::string& line = server.log_lines[0];
        EXPECT_EQ(line, "[shell] the device token is too long to sign in with (" + encoded_length +
                            " characters once encoded, at most 4096); the window opens at /\n");
        EXPECT_EQ(line.find(c.token.substr(0, 16)), std::string::npos);
        // The notice still carries the token, in its header.
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].token, c.token);
    }
}

TEST(SignIn, PendingSetupEntersAtTheRootEvenWithAToken) {
    FakeServer server;
    server.auth_state = R"({"needs_setup":true})";
    server.put("device_token.txt", "tok");
    // The server may write the code late: it is read after the one-second wait.
    SignInIo io = server.io();
    io.sleep = [&server](std::chrono::milliseconds d) {
        server.sleeps.push_back(d);
        server.put("setup_code.txt", "WXYZ-1234\r\n");
    };
    auto shared = make_shared_state(8877);
    {
        auto g = shared->lock();
        g->error = "The server stopped as it started (exit code 1).";
        g->stopped = true;
        g->hw_line = "Verdict: kept";
        g->restarts = 3;
        g->log_path = "/log";
    }
    sign_in(shared, 8877, io);
    auto g = shared->lock();
    EXPECT_TRUE(g->ready);
    EXPECT_TRUE(g->first_run);
    EXPECT_EQ(g->setup_code, "WXYZ-1234");
    EXPECT_EQ(g->code_path, server.support() + "/appdata/setup_code.txt");
    EXPECT_EQ(g->open_url, "/");
    EXPECT_FALSE(g->stopped);
    EXPECT_EQ(g->error, "");
    EXPECT_EQ(g->phase, "Ready.");
    EXPECT_EQ(g->hw_line, "Verdict: kept");
    EXPECT_EQ(g->restarts, 3u);
    EXPECT_EQ(g->log_path, "/log");
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].token, "tok") << "the notice goes in both cases";
}

TEST(SignIn, PeerNotVouchedForGetsNoRequestAndNoToken) {
    struct Case {
        PeerOwner owner;
        std::string error;
    };
    const Case cases[] = {
        {PeerOwner::Foreign,
         "Another user's program holds the port 8877 \u2014 close it or choose another port "
         "with TARNWICK_PORT."},
        {PeerOwner::Unknown,
         "The shell could not tell whose program answers on the port 8877 \u2014 try again, or "
         "choose another port with TARNWICK_PORT."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.owner));
        FakeServer server;
        server.owner = c.owner;
        server.put("device_token.txt", "secret");
        auto shared = make_shared_state(8877);
        sign_in(shared, 8877, server.io());
        EXPECT_TRUE(server.gets.empty());
        EXPECT_TRUE(server.requests.empty());
        auto g = shared->lock();
        EXPECT_FALSE(g->ready);
        EXPECT_EQ(g->open_url, "");
        EXPECT_EQ(g->error, c.error);
    }
}

TEST(SignIn, PoisonedLockPublishesNothing) {
    FakeServer server;
    auto shared = make_shared_state(8877);
    try {
        auto g = shared->lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    sign_in(shared, 8877, server.io());
    auto g = shared->lock();
    EXPECT_FALSE(g->ready);
    EXPECT_EQ(g->phase, "Checking the workspace\u2026");
}

TEST(SignIn, ConcurrentReaderSeesNoneOrAllOfTheUpdate) {
    FakeServer server;
    server.put("setup_code.txt", "CODE");
    server.put("device_token.txt", "tok");
    auto shared = make_shared_state(8877);
    const auto reset = [&shared] {
        auto g = shared->lock();
        g->ready = false;
        g->phase = "P";
        g->error = "E";
        g->stopped = true;
        g->open_url.clear();
        g->setup_code.clear();
    };
    reset();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, ready_seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto g = shared->lock();
            const bool signed_in = g->ready && g->phase == "Ready." && g->error.empty() &&
                                   !g->stopped &&
                                   (g->first_run ? g->open_url == "/" && g->setup_code == "CODE"
                                                 : g->open_url == "/api/auth/device-login?t=tok" &&
                                                       g->setup_code.empty());
            const bool was_reset = !g->ready && g->phase == "P" && g->error == "E" && g->stopped &&
                               g->open_url.empty() && g->setup_code.empty();
            if (!signed_in && !was_reset) ++torn;
            if (signed_in) ++ready_seen;
        }
    });
    SignInIo io = server.io();
    for (int round = 0; round < 2000; ++round) {
        reset();
        server.auth_state = round % 2 ? R"({"needs_setup":true})" : R"({"needs_setup":false})";
        sign_in(shared, 8877, io);
    }
    // The last round stays signed in: on a busy machine the reader may have
    // missed every earlier one, so it is given this one to see.
    tw::test::wait_until([&] { return ready_seen.load() > 0; });
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(ready_seen.load(), 0);
}
