#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "shell/http_client.hpp"
#include "shell/process.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;

namespace {

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits (bounded) until the client closes its end.
void await_client_close(int fd) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {}
}

// One-connection loopback server: records the request head, then plays a
// scripted answer on the connection.
class FakePeer {
public:
    using Play = std::function<void(int fd)>;

    explicit FakePeer(Play play) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_fd_, 4);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this, play = std::move(play)] {
            try {
                serve(play);
            } catch (...) {
                request_.set_value("(peer failed)");
            }
        });
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    ~FakePeer() {
        thread_.join();
        close(listen_fd_);
    }

    // The request head as received, up to and including the blank line.
    std::string request() {
        auto future = request_.get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : "(none)";
    }

    std::uint16_t port = 0;

private:
    void serve(const Play& play) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            request_.set_value("(no connection)");
            return;
        }
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 &&
               recv(fd, &c, 1, 0) == 1)
            head += c;
        request_.set_value(head);
        play(fd);
        close(fd);
    }

    int listen_fd_ = -1;
    std::thread thread_;
    std::promise<std::string> request_;
};

FakePeer::Play reply_with(std::string bytes) {
    return [bytes](int fd) { send_all(fd, bytes); };
}

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(HttpClient, RequestFormBytesOnTheWire) {
    struct Case {
        std::string token;
        std::string header;  // the token line expected, or empty
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"t0k en", "X-Device-Token: t0k en\r\n"},
        {"abc\r\nX-Evil: 1", ""},  // would inject a header line
        {"abc\ndef", ""},
        {"tab\there", ""},
        {"c1\xC2\x85", ""},  // U+0085, a C1 control
        {"del\x7F", ""},
    };
    for (const auto& c : cases) {
        FakePeer peer(reply_with("HTTP/1.1 200 OK\r\n\r\n{}"));
        const auto reply = http_request(peer.port, "POST", "/api/system/quit?mode=stop", c.token, 2);
        EXPECT_EQ(peer.request(),
                  "POST /api/system/quit?mode=stop HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Connection: close\r\nContent-Length: 0\r\n" +
                      c.header + "\r\n")
            << testing::PrintToString(c.token);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}");
    }
}

TEST(HttpClient, GetFormBytesOnTheWire) {
    FakePeer peer(reply_with("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"));
    const auto reply = http_get(peer.port, "/api/auth/state", 2);
    EXPECT_EQ(peer.request(),
              "GET /api/auth/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody");
}

TEST(HttpClient, RepliesAreTakenAsReceived) {
    struct Case {
        const char* name;
        std::string reply;
        std::uint16_t status;
        std::string body;
        std::optional<std::string> get;  // what the plain GET form yields
    };
    const std::vector<Case> cases = {
        {"none", "", 0, "", ""},
        {"no blank line", "HTTP/1.1 200 OK", 200, "", "HTTP/1.1 200 OK"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "",
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {"bad status word", "HTTP/1.1 abc\r\n\r\nstill here", 0, "still here",
         "HTTP/1.1 abc\r\n\r\nstill here"},
        {"plus status", "HTTP/1.1 +404 Not Found\r\n\r\n", 404, "",
         "HTTP/1.1 +404 Not Found\r\n\r\n"},
        {"status out of range", "HTTP/1.1 70000 X\r\n\r\n", 0, "", "HTTP/1.1 70000 X\r\n\r\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
         200, "4\r\nWiki\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n"},
        {"invalid UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"ok\"\xFF\xC3", 200, "\"ok\"" + FFFD + FFFD,
         std::nullopt},
    };
    for (const auto& c : cases) {
        {
            FakePeer peer(reply_with(c.reply));
            const auto reply = http_request(peer.port, "GET", "/x", "", 2);
            ASSERT_TRUE(reply.has_value()) << c.name;
            EXPECT_EQ(reply->status, c.status) << c.name;
            EXPECT_EQ(reply->body, c.body) << c.name;
        }
        {
            FakePeer peer(reply_with(c.reply));
            EXPECT_EQ(http_get(peer.port, "/x", 2), c.get) << c.name;
        }
    }
}

TEST(HttpClient, HealthIsTheQuotedWordOk) {
    struct Case {
        std::string reply;
        bool healthy;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", true},
        {"HTTP/1.1 500 Oops\r\n\r\n{\"ok\":false}", true},  // the status is not looked at
        {"HTTP/1.1 200 OK\r\n\r\n{\"status\":ok}", false},
        {"HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}\xFF", false},
    };
    for (const auto& c : cases) {
        FakePeer peer(reply_with(c.reply));
        EXPECT_EQ(health_ok(peer.port), c.healthy) << c.reply;
        EXPECT_EQ(peer.request(),
                  "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
}

TEST(HttpClient, PeersThatNeverFinishGiveNothing) {
    struct Case {
        const char* name;
        FakePeer::Play play;
    };
    const std::vector<Case> cases = {
        {"complete reply, connection kept open",
         [](int fd) {
             send_all(fd, "HTTP/1.1 200 OK\r\n\r\n\"ok\"");
             await_client_close(fd);
         }},
        {"trickle below the receive time-out",
         [](int fd) {
             send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
             // Bounded, so a client without an overall limit fails rather than hangs.
             for (int k = 0; k < 60; ++k) {
                 if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
                 std::this_thread::sleep_for(200ms);
             }
         }},
        {"oversized reply",
         [](int fd) {
             send_all(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string((1 << 20) + 1, 'a'));
         }},
    };
    for (const auto& c : cases) {
        FakePeer peer(c.play);
        EXPECT_FALSE(http_request(peer.port, "GET", "/x", "", 1).has_value()) << c.name;
    }
    FakePeer below_cap(reply_with("HTTP/1.1 200 OK\r\n\r\n" + std::string(512 * 1024, 'a')));
    const auto reply = http_request(below_cap.port, "GET", "/x", "", 2);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body.size(), 512u * 1024);
}

TEST(HttpClient, PeerClosingDuringTheSendIsNoAnswerAndNoSignal) {
    FakePeer peer([](int fd) {
        // End our side, then reset while the client is still writing: its
        // next send meets EPIPE, which raises SIGPIPE unless suppressed.
        shutdown(fd, SHUT_WR);
        std::this_thread::sleep_for(100ms);
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    // A path far larger than the socket buffers keeps the client sending.
    const std::string path = "/" + std::string(16 << 20, 'p');
    EXPECT_FALSE(http_request(peer.port, "POST", path, "", 2).has_value());
}

TEST(HttpClient, NothingListening) {
    const std::uint16_t port = tw::test::free_port();
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(http_request(port, "GET", "/", "", 1).has_value());
    EXPECT_FALSE(http_get(port, "/", 1).has_value());
    EXPECT_FALSE(health_ok(port));
    EXPECT_EQ(listener_owner(port), ListenerOwner::None);
    EXPECT_EQ(listener_owner_from_proc(port), ListenerOwner::None);

    FakePeer peer([](int) {});
    EXPECT_TRUE(port_open(peer.port));
    EXPECT_EQ(listener_owner(peer.port), ListenerOwner::Ours);
    EXPECT_EQ(listener_owner_from_proc(peer.port), ListenerOwner::Ours);
}

namespace {

// The kernel prints each address as native 32-bit words of its network bytes.
std::string proc_hex(const char* address) {
    unsigned char bytes[16] = {};
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes);
    std::string hex;
    for (int k = 0; k < (v6 ? 4 : 1); ++k) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * k, 4);
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", word);
        hex += buf;
    }
    return hex;
}

std::string proc_line(const char* address, unsigned port, const char* state, unsigned uid) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "   0: %s:%04X %s:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 "
                  "4242 1 0000000000000000 100 0 0 10 0\n",
                  proc_hex(address).c_str(), port, proc_hex(address).c_str(), state, uid);
    return buf;
}

const std::string HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

}  // namespace

TEST(HttpClient, ListenerOwnerFromProcTables) {
    constexpr unsigned ME = 1000, OTHER = 65534;
    constexpr unsigned PORT = 8877;
    struct Case {
        const char* name;
        std::string tcp, tcp6;
        ListenerOwner owner;
    };
    const std::vector<Case> cases = {
        {"ours on loopback", proc_line("127.0.0.1", PORT, "0A", ME), "", ListenerOwner::Ours},
        {"foreign on any", proc_line("0.0.0.0", PORT, "0A", OTHER), "", ListenerOwner::Foreign},
        {"foreign on another port", proc_line("127.0.0.1", PORT + 1, "0A", OTHER), "",
         ListenerOwner::None},
        {"foreign but connected, not listening", proc_line("127.0.0.1", PORT, "01", OTHER), "",
         ListenerOwner::None},
        {"foreign on an outside address", proc_line("192.0.2.7", PORT, "0A", OTHER), "",
         ListenerOwner::None},
        {"foreign on v6 any", "", proc_line("::", PORT, "0A", OTHER), ListenerOwner::Foreign},
        {"foreign on v6 loopback", "", proc_line("::1", PORT, "0A", OTHER),
         ListenerOwner::Foreign},
        {"ours on v4-mapped loopback", "", proc_line("::ffff:127.0.0.1", PORT, "0A", ME),
         ListenerOwner::Ours},
        {"ours and a foreign one", proc_line("127.0.0.1", PORT, "0A", ME),
         proc_line("::", PORT, "0A", OTHER), ListenerOwner::Foreign},
        {"nothing", "", "", ListenerOwner::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listener_owner_in(HEADER + c.tcp, HEADER + c.tcp6, PORT, ME), c.owner) << c.name;
}

TEST(HttpClient, ListenerOfAnotherUserGetsNoToken) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a listener as another user";
    const std::uint16_t port = tw::test::free_port();
    // Echoes the request head back as the body.
    const std::string script =
        "import socket\n"
        "s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(4)\n"
        "c, _ = s.accept(); data = b''\n"
        "while b'\\r\\n\\r\\n' not in data:\n"
        "    chunk = c.recv(4096)\n"
        "    if not chunk: break\n"
        "    data += chunk\n"
        "c.sendall(b'HTTP/1.1 200 OK\\r\\n\\r\\n' + data); c.close()\n";
    pid_t pid = 0;
    ASSERT_FALSE(spawn_command(Command{"/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        "/usr/bin/python3", "-c", script},
                                       {},
                                       "/"},
                               -1, -1, -1, &pid));
    tw::test::wait_until([&] { return listener_owner(port) != ListenerOwner::None; });
    EXPECT_EQ(listener_owner(port), ListenerOwner::Foreign);
    EXPECT_EQ(listener_owner_from_proc(port), ListenerOwner::Foreign);
    const auto reply = http_request(port, "GET", "/api/system/closing", "secret", 3);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body,
              "GET /api/system/closing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}
