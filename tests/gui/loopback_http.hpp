// A tiny HTTP server on 127.0.0.1 for window tests: serves fixed pages by
// path from its own thread until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace tw::test {

// Answers one request per connection, one connection at a time, then closes it; a slow client
// holds up the others.
class LoopbackHttp {
public:
    explicit LoopbackHttp(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding to port zero lets the kernel pick a free port, which getsockname then reads
        // back; any failing step throws.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback server failed to listen");
        port_ = ntohs(address.sin_port);
        // The thread starts only once port_ is known, so url() is usable as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // serve() checks stop_ at least every 50 ms while idle, but a client being answered can delay
    // the join by up to two seconds per read.
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() noexcept {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }
    void answer(int client) noexcept {
        // The catch keeps an allocation failure from escaping a noexcept function, which would end
        // the process.
        try {
            std::string request;
            char buffer[2048];
            // Reads only up to the blank line that ends the headers; any request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0) return;
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const auto first = request.find(' ');
            const auto second = request.find(' ', first + 1);
            // The path is the text between the first two spaces, so "GET /a?x=1 HTTP/1.1" gives
            // "/a?x=1": a query must match a page key exactly.
            const std::string path = request.substr(first + 1, second - first - 1);
            auto page = pages_.find(path);
            const std::string body = page == pages_.end() ? "not found" : page->second;
            const std::string reply = std::string("HTTP/1.1 ") + (page == pages_.end() ? "404 Not Found" : "200 OK") +
                                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            std::size_t sent = 0;
            while (sent < reply.size()) {
                // MSG_NOSIGNAL turns a peer that already closed into an error return rather than a
                // SIGPIPE that would kill the test.
                const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        } catch (...) {
        }
    }

    std::map<std::string, std::string> pages_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tw::test
