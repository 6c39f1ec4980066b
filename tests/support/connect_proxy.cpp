/*
 * Runs a small CONNECT proxy inside the test process. The constructor opens the listener and
 * starts one accepting thread, which hands each client to a thread of its own; there the request
 * head is read, its first line recorded, and the client refused, reset or relayed to the upstream
 * port. The threads wait in polls of kTick ms and look at stop_ in between, which is how the
 * destructor gets to join them. The recorded lines are shared with the test's thread under mu_.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace tarn::test {

namespace {

constexpr int kTick = 50;  // ms between looks at the stop flag

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; without it SIGPIPE could end the whole test process. On an error the rest is
// dropped and the caller is not told.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string target, int upstreamPort, Mode mode)
    : target_(std::move(target)), upstreamPort_(upstreamPort), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname writes it back
    // into a.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener_);
        throw std::runtime_error("the CONNECT proxy cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
}

ConnectProxy::~ConnectProxy() {
    stop_ = true;
    // The acceptor goes first: it is the thread that appends to connections_, so the vector stands
    // still for the loop below.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void ConnectProxy::accept() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kTick) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    std::string head;
    char buf[16384];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, kTick) <= 0) continue;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // Without a line end, find gives npos and the whole head is taken; a client that closes
    // without a word is recorded as an empty line.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
    }
    // Two failures are kept apart: -2 is a request line that does not match exactly (HTTP/1.0 is
    // enough for that) and gives 403, -1 is a failed connect and gives 502.
    const int upstream = line == "CONNECT " + target_ + " HTTP/1.1" ? connectLoopback(upstreamPort_) : -2;
    if (upstream < 0) {
        sendAll(client, upstream == -2 ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        return;
    }
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (mode_ == Mode::ResetTunnel) {
        // Wait for the ClientHello, then close with a linger of zero: the client gets a reset.
        for (bool hello = head.find("\r\n\r\n") + 4 < head.size(); !hello && !stop_;) {
            pollfd p{client, POLLIN, 0};
            hello = ::poll(&p, 1, kTick) > 0;
        }
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(upstream);
        ::close(client);
        return;
    }
    // One recv can bring tunnel bytes along with the head. With the blank line at 36 and 60 bytes
    // read, the 20 from offset 40 on go upstream first, ahead of what the loop relays.
    if (const auto end = head.find("\r\n\r\n"); end + 4 < head.size()) sendAll(upstream, head.substr(end + 4));
    // Both directions until either side closes.
    for (bool open = true; open && !stop_;) {
        pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(p, 2, kTick) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            // Hangups and errors go to recv too: its 0 or -1 is what ends the tunnel.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) open = false;
            else sendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace tarn::test
