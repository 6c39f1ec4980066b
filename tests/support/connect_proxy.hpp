#pragma once
// A forward proxy on 127.0.0.1 that speaks only CONNECT, as the upstream proxy of a router that
// must use one: "CONNECT <target>" is tunnelled to 127.0.0.1:<upstream port> (so a name such as
// ledger.tarn.network never leaves the machine), anything else is answered 403, and a tunnel
// whose upstream refuses the connection is answered 502. It runs in threads of the test
// process until the object goes away. With ResetTunnel, the tunnel is granted and then, at the
// first bytes of the client's TLS handshake, the connection is reset: a middlebox cutting by the
// server name it sees.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

class ConnectProxy {
public:
    enum class Mode { Tunnel, ResetTunnel };
    ConnectProxy(std::string target, int upstreamPort, Mode mode = Mode::Tunnel);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request lines received, in order.
    std::vector<std::string> requests() const;

private:
    void accept();
    void serve(int client);

    std::string target_;
    int upstreamPort_;
    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tarn::test
