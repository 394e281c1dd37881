/*
 * Tests the loopback HTTP client on real sockets. FakePeer serves one connection on its own
 * thread, records the request head and plays a scripted reply, so tests compare the exact bytes
 * sent and how status, body and plain-GET results come from malformed, unfinished or oversized
 * replies. A second group decides who owns the answering socket: owner_of compares uids,
 * server_uid_in reads /proc/net/tcp style text built by proc_lines, and forked Listener children,
 * some running as uid 65534, give real sockets for peer_owner, the diag and proc lookups and
 * port_owner. A token header is expected only toward a peer judged Ours.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "shell/http_client.hpp"
#include "shell/process.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using namespace std::chrono_literals;

namespace {

// Sends until every byte is out or send fails, ignoring errors; MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE in this process.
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
    // Ends when recv sees end of file or an error, or when ten seconds pass with no input.
    while (poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {}
}

// One-connection loopback server: records the request head, then plays a
// scripted answer on the connection.
class FakePeer {
public:
    using Play = std::function<void(int fd)>;

    // Binds loopback port 0 and reads the kernel's pick back with getsockname; because listen runs
    // before the thread starts, a client may connect as soon as the constructor returns.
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
    // Joins first: the thread ends after one connection or after a ten-second wait for none, and
    // only then is the listening socket closed.
    ~FakePeer() {
        thread_.join();
        close(listen_fd_);
    }

    // The request head as received, up to and including the blank line.
    std::string request() {
        // A promise gives up its future only once, so this is called at most once per peer;
        // '(none)' marks a head that was not recorded within ten seconds.
        auto future = request_.get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : "(none)";
    }

    std::uint16_t port = 0;

private:
    void serve(const Play& play) {
        pollfd p{listen_fd_, POLLIN, 0};
        // '(no connection)' marks ten seconds without a client.
        if (poll(&p, 1, 10000) <= 0) {
            request_.set_value("(no connection)");
            return;
        }
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char c;
        // Reads one byte at a time so that no byte after the blank line is taken; stops at the
        // blank line, at 4096 bytes, or when recv fails or ends. The head is published before the
        // reply plays.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 &&
               recv(fd, &c, 1, 0) == 1)
            head += c;
        request_.set_value(head);
        play(fd);
        // Closing after the play marks the end of the reply for the client.
        close(fd);
    }

    int listen_fd_ = -1;
    std::thread thread_;
    std::promise<std::string> request_;
};

// The closure holds its own copy of the bytes for the peer thread.
FakePeer::Play reply_with(std::string bytes) {
    return [bytes](int fd) { send_all(fd, bytes); };
}

// U+FFFD in UTF-8, which stands in for each invalid byte of a body.
const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(HttpClient, RequestFormBytesOnTheWire) {
    struct Case {
        std::string token;
        std::string header;  // the token line expected, or empty
    };
    // A token containing CR, LF, tab, DEL or the C1 control U+0085 drops the whole header rather
    // than being escaped; a space is allowed, and an empty token adds no line.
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
        // The order is fixed: request line, Host, Connection: close, Content-Length: 0, then the
        // token line if there is one.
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
    // The GET form sends no Content-Length or token and returns the raw reply, head included.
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
    // Nothing received gives status 0 and an empty body, and an empty string from http_get; a
    // status that is not digits or exceeds 65535 becomes 0 with the body kept; a leading plus is
    // read; a chunked body stays undecoded; invalid UTF-8 is replaced in the body but makes
    // http_get give nullopt.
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
    // Each case uses two fresh peers, as a FakePeer serves only one connection.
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
    // The body needs only the quoted word "ok" somewhere, even as a key; the status is ignored, a
    // bare ok fails, and so does a trailing invalid byte.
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
    // Each of these must give nullopt with the last argument at 1: a reply whose connection never
    // closes, one byte every 200 ms for up to 12 s, and a body of 1 MiB plus one byte. The 512 KiB
    // body below is kept whole, so the cap lies between those two sizes.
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
    // Passing means nullopt came back and SIGPIPE did not end the test process.
    EXPECT_FALSE(http_request(peer.port, "POST", path, "", 2).has_value());
}

TEST(HttpClient, NothingListening) {
    const std::uint16_t port = tw::test::free_port();
    // A free port with nothing bound: every form fails, and port_owner gives None rather than
    // Unknown.
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(http_request(port, "GET", "/", "", 1).has_value());
    EXPECT_FALSE(http_get(port, "/", 1).has_value());
    EXPECT_FALSE(health_ok(port));
    EXPECT_EQ(port_owner(port), PeerOwner::None);

    // A FakePeer's listening socket belongs to this process's user, so its port reads as Ours.
    FakePeer peer([](int) {});
    EXPECT_TRUE(port_open(peer.port));
    EXPECT_EQ(port_owner(peer.port), PeerOwner::Ours);
}

TEST(HttpClient, TokenGoesOnlyToAPeerJudgedOursOnThisConnection) {
    struct Case {
        PeerOwner owner;
        std::string header;
    };
    const Case cases[] = {
        {PeerOwner::Ours, "X-Device-Token: secret\r\n"},
        {PeerOwner::Foreign, ""},
        {PeerOwner::Unknown, ""},  // the lookup failed: nobody vouches for the peer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.owner));
        FakePeer peer(reply_with("HTTP/1.1 200 OK\r\n\r\n{}"));
        std::uint16_t judged_port = 0;
        const auto reply = http_request(peer.port, "POST", "/api/system/foreground", "secret", 2,
                                        [&](int fd) {
                                            if (auto ends = tcp_ends(fd))
                                                judged_port = ends->server_port;
                                            return c.owner;
                                        });
        EXPECT_EQ(peer.request(),
                  "POST /api/system/foreground HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Connection: close\r\nContent-Length: 0\r\n" +
                      c.header + "\r\n");
        EXPECT_EQ(judged_port, peer.port) << "the connection that carries the request is judged";
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
    }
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

struct ProcSocket {
    const char* local;
    unsigned local_port;
    const char* remote;
    unsigned remote_port;
    const char* state;
    unsigned uid;
    unsigned inode;
};

std::string proc_lines(const std::vector<ProcSocket>& sockets) {
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    for (const ProcSocket& s : sockets) {
        char buf[320];
        // Each line holds the hex local and remote address:port, the two-digit state, the uid
        // right-aligned in five columns and the inode; the other columns are fixed filler.
        std::snprintf(buf, sizeof buf,
                      "   0: %s:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000 %5u        "
                      "0 %u 1 0000000000000000 100 0 0 10 0\n",
                      proc_hex(s.local).c_str(), s.local_port, proc_hex(s.remote).c_str(),
                      s.remote_port, s.state, s.uid, s.inode);
        text += buf;
    }
    return text;
}

}  // namespace

TEST(HttpClient, OwnerIsOursOnlyForOurUid) {
    struct Case {
        std::optional<unsigned> server_uid;
        unsigned ours;
        PeerOwner owner;
    };
    // The result is Ours only when the server uid is known and equals ours; any other known uid,
    // root included, is Foreign; an unknown server uid is Unknown.
    const Case cases[] = {
        {1000u, 1000, PeerOwner::Ours},
        {65534u, 1000, PeerOwner::Foreign},
        {0u, 1000, PeerOwner::Foreign},
        {1000u, 0, PeerOwner::Foreign},
        {std::nullopt, 1000, PeerOwner::Unknown},
        {std::nullopt, 0, PeerOwner::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(owner_of(c.server_uid, c.ours), c.owner)
            << c.server_uid.value_or(~0u) << " vs " << c.ours;
}

TEST(HttpClient, ServerSideOfTheConnectionInProcTables) {
    constexpr unsigned ME = 1000, OTHER = 65534, ROOT = 0;
    constexpr unsigned PORT = 8877, CLIENT = 40000;
    // Our connection as each table lists its server side.
    const auto accepted = [](unsigned uid) {
        return ProcSocket{"127.0.0.1", PORT, "127.0.0.1", CLIENT, "01", uid, 4242};
    };
    // Queued for accept: no inode yet, and listed as root's on some kernels.
    const ProcSocket queued{"127.0.0.1", PORT, "127.0.0.1", CLIENT, "01", ROOT, 0};
    const ProcSocket queued6{"::ffff:127.0.0.1", PORT, "::ffff:127.0.0.1", CLIENT, "01", ROOT, 0};
    const auto listening = [](const char* address, unsigned uid) {
        // State 0A is listening, with a wildcard remote of the same family and port 0.
        return ProcSocket{address, PORT, address[0] == ':' ? "::" : "0.0.0.0", 0, "0A", uid, 77};
    };
    struct Case {
        const char* name;
        std::vector<ProcSocket> tcp, tcp6;
        std::optional<unsigned> uid;
    };
    // An established socket matching both ends gives its uid, and other users' IPv6 listeners on
    // ::1 or :: do not change that; a queued socket takes its listener's uid, with loopback
    // preferred over wildcard and dual-stack matched through the v4-mapped address; a queued
    // socket with no listener, a different client port, or a listener alone gives nullopt.
    const std::vector<Case> cases = {
        {"accepted by ours", {listening("127.0.0.1", ME), accepted(ME)}, {}, ME},
        {"accepted by another user", {listening("127.0.0.1", OTHER), accepted(OTHER)}, {}, OTHER},
        {"ours, beside another user's IPv6 loopback listener",
         {listening("127.0.0.1", ME), accepted(ME)}, {listening("::1", OTHER)}, ME},
        {"ours, beside another user's IPv6 wildcard listener",
         {listening("127.0.0.1", ME), accepted(ME)}, {listening("::", OTHER)}, ME},
        {"queued by another user's listener", {listening("127.0.0.1", OTHER), queued}, {}, OTHER},
        {"queued by another user's wildcard listener", {listening("0.0.0.0", OTHER), queued}, {},
         OTHER},
        {"queued: the loopback listener beats the wildcard",
         {listening("0.0.0.0", OTHER), listening("127.0.0.1", ME), queued}, {}, ME},
        {"queued by a dual-stack listener", {}, {listening("::", OTHER), queued6}, OTHER},
        {"queued, no listener left", {queued}, {}, std::nullopt},
        {"another connection of the port",
         {listening("127.0.0.1", ME),
          ProcSocket{"127.0.0.1", PORT, "127.0.0.1", CLIENT + 1, "01", ME, 4243}},
         {},
         std::nullopt},
        {"a listener alone", {listening("127.0.0.1", ME)}, {}, std::nullopt},
        {"nothing", {}, {}, std::nullopt},
    };
    const TcpEnds ends{htonl(INADDR_LOOPBACK), CLIENT, htonl(INADDR_LOOPBACK), PORT};
    for (const auto& c : cases)
        EXPECT_EQ(server_uid_in(proc_lines(c.tcp), proc_lines(c.tcp6), ends), c.uid) << c.name;
}

namespace {

// IPv4 loopback; IPv6 loopback or wildcard, each v6-only; or an IPv6 wildcard that also takes
// IPv4.
enum class Bind { Loopback, Loopback6Only, Wildcard6Only, DualStack };

// A listener in a child process, made as root or as uid 65534; it accepts
// one connection when asked. The socket is made after the uid changed, as
// a socket keeps the user that created it. The child is a fork of this
// threaded process, so it makes async-signal-safe calls only.
class Listener {
public:
    // The 'ready' pipe brings the child's 'L' once it listens and 'a' for each accept; 'go'
    // carries the parent's 'A'. If a pipe cannot be made, no child exists and listening() is
    // false.
    Listener(Bind bind_to, std::uint16_t port, bool foreign) {
        int ready[2], go[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            serve(bind_to, port, foreign, ready[1], go[0]);
        }
        close(ready[1]);
        close(go[0]);
        from_child_ = ready[0];
        to_child_ = go[1];
        // A child that failed to change user, bind or listen has exited, so this reads end of file
        // or times out and gives false.
        listening_ = await('L');
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Sends SIGKILL and then reaps, whether the child is waiting for a command or has already
    // exited.
    ~Listener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) close(from_child_);
        if (to_child_ >= 0) close(to_child_);
    }

    bool listening() const { return listening_; }

    // Returns once the child holds the accepted connection.
    bool accept_one() { return write(to_child_, "A", 1) == 1 && await('a'); }

private:
    [[noreturn]] static void serve(Bind bind_to, std::uint16_t port, bool foreign, int ready,
                                   int go) {
        // The group is changed before the user, since the gid can no longer be changed once the
        // uid is dropped; a failure exits without sending 'L'.
        if (foreign && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(1);
        const bool v6 = bind_to != Bind::Loopback;
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc = -1;
        if (v6) {
            // IPV6_V6ONLY is set either way, so the system default does not decide.
            const int only = bind_to == Bind::DualStack ? 0 : 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            addr.sin6_addr = bind_to == Bind::Loopback6Only ? in6addr_loopback : in6addr_any;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0 || listen(fd, 4) != 0 || write(ready, "L", 1) != 1) _exit(1);
        char command;
        // Each 'A' accepts one connection and answers 'a'; the accepted descriptor stays open, so
        // the connection stays established until the child dies.
        while (read(go, &command, 1) == 1) {
            if (accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) < 0 || write(ready, "a", 1) != 1)
                _exit(1);
        }
        _exit(0);
    }

    bool await(char expected) {
        pollfd p{from_child_, POLLIN, 0};
        char got = 0;
        return poll(&p, 1, 10000) == 1 && read(from_child_, &got, 1) == 1 && got == expected;
    }

    pid_t pid_ = -1;
    int from_child_ = -1, to_child_ = -1;
    bool listening_ = false;
};

}  // namespace

TEST(HttpClient, PeerLookupJudgesTheSocketThatAnswers) {
    struct Setup {
        Bind bind_to;
        bool foreign;
    };
    struct Case {
        const char* name;
        std::vector<Setup> listeners;  // the first one answers 127.0.0.1
        bool accepted;
        PeerOwner owner;
    };
    const std::vector<Case> cases = {
        {"ours, queued", {{Bind::Loopback, false}}, false, PeerOwner::Ours},
        {"ours, accepted", {{Bind::Loopback, false}}, true, PeerOwner::Ours},
        {"ours dual-stack", {{Bind::DualStack, false}}, true, PeerOwner::Ours},
        {"ours beside another user's on [::1]",
         {{Bind::Loopback, false}, {Bind::Loopback6Only, true}}, true, PeerOwner::Ours},
        {"ours, queued, beside another user's IPv6-only wildcard",
         {{Bind::Loopback, false}, {Bind::Wildcard6Only, true}}, false, PeerOwner::Ours},
        {"another user's, queued", {{Bind::Loopback, true}}, false, PeerOwner::Foreign},
        {"another user's, accepted", {{Bind::Loopback, true}}, true, PeerOwner::Foreign},
        {"another user's dual-stack, queued", {{Bind::DualStack, true}}, false,
         PeerOwner::Foreign},
    };
    // Cases with a foreign listener need root to switch the child's user; they are skipped one by
    // one and reported together at the end.
    const bool root = geteuid() == 0;
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool needs_root = std::any_of(c.listeners.begin(), c.listeners.end(),
                                            [](const Setup& s) { return s.foreign; });
        if (needs_root && !root) {
            skipped.emplace_back(c.name);
            continue;
        }
        const std::uint16_t port = tw::test::free_port();
        std::vector<std::unique_ptr<Listener>> listeners;
        for (const Setup& s : c.listeners) {
            listeners.push_back(std::make_unique<Listener>(s.bind_to, port, s.foreign));
            ASSERT_TRUE(listeners.back()->listening());
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect completes from the listen backlog before any accept, which gives the queued
        // cases.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (c.accepted) {
            ASSERT_TRUE(listeners.front()->accept_one());
        }

        // Four lookups must agree: peer_owner on the socket, the diag and proc uid lookups on its
        // ends, and port_owner from the port alone; the expected uid is that of the listener
        // answering 127.0.0.1.
        EXPECT_EQ(peer_owner(fd), c.owner);
        const unsigned expected_uid = c.listeners.front().foreign ? 65534 : geteuid();
        const auto ends = tcp_ends(fd);
        ASSERT_TRUE(ends.has_value());
        EXPECT_EQ(server_uid_from_diag(*ends), expected_uid);
        EXPECT_EQ(server_uid_from_proc(*ends), expected_uid);
        EXPECT_EQ(port_owner(port), c.owner);
        close(fd);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "needs root to make listeners of another user; skipped "
                     << testing::PrintToString(skipped);
}

TEST(HttpClient, ListenerOfAnotherUserGetsNoToken) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a listener as another user";
    const std::uint16_t port = tw::test::free_port();
    // Echoes each request head back as the body.
    const std::string script =
        "import socket\n"
        "s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(4)\n"
        "while True:\n"
        "    c, _ = s.accept(); data = b''\n"
        "    try:\n"
        "        while b'\\r\\n\\r\\n' not in data:\n"
        "            chunk = c.recv(4096)\n"
        "            if not chunk: break\n"
        "            data += chunk\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\n\\r\\n' + data)\n"
        "    except OSError:\n"
        "        pass\n"
        "    c.close()\n";
    pid_t pid = 0;
    // setpriv drops to uid and gid 65534 and clears the extra groups before Python starts, so the
    // listening socket belongs to that user.
    ASSERT_FALSE(spawn_command(Command{"/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        "/usr/bin/python3", "-c", script},
                                       {},
                                       "/"},
                               -1, -1, -1, &pid));
    // Waits until a listener is up, since port_owner gives None while nothing listens.
    tw::test::wait_until([&] { return port_owner(port) != PeerOwner::None; });
    EXPECT_EQ(port_owner(port), PeerOwner::Foreign);
    const auto reply = http_request(port, "GET", "/api/system/closing", "secret", 3);
    // Killed and reaped before the assertions, so a failing ASSERT leaves no listener running.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(reply.has_value());
    // The echoed head carries no X-Device-Token line, because the peer was judged Foreign.
    EXPECT_EQ(reply->body,
              "GET /api/system/closing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}
