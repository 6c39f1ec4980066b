#pragma once
// The development ledger and a loopback proxy as test fixtures, with a minimal HTTP/1.0 client
// for the ledger's test endpoints (/_control, /_requests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tarn::test {

struct HttpReply {
    int status = 0;
    std::string body;
};

// One plain HTTP exchange with 127.0.0.1:port, straight over a socket (no proxy, no library).
inline HttpReply httpCall(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
        const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    HttpReply reply;
    if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
    return reply;
}

// tarn-devledger on a free loopback port, killed with the fixture.
class DevLedger {
public:
    explicit DevLedger(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{devLedgerBinary(), "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = Child(argv);
        if (!child_.waitForOutput("listening on ", std::chrono::seconds(10)))
            throw std::runtime_error("tarn-devledger did not start: " + child_.err());
        const std::string out = child_.out();
        const auto colon = out.find(':', out.find("127.0.0.1"));
        port_ = std::stoi(out.substr(colon + 1));
        scheme_ = out.find("https://") != std::string::npos ? "https" : "http";
    }
    int port() const { return port_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    // Adds test rules (see tools/devledger/ledger.hpp): {"path":"heartbeat","status":404}, ...
    // One rule may be given alone, as an object.
    void rules(const nlohmann::json& list) const {
        const nlohmann::json array = list.is_object() ? nlohmann::json::array({list}) : list;
        nlohmann::json control = nlohmann::json::object();
        control["rules"] = array;
        const auto r = httpCall(port_, "POST", "/_control", control.dump());
        if (r.status != 200) throw std::runtime_error("rules refused: " + r.body);
    }
    nlohmann::json requests() const { return nlohmann::json::parse(httpCall(port_, "GET", "/_requests").body); }
    // The request log: one line per request after the "listening" line.
    std::string log() const { return child_.out(); }

private:
    Child child_;
    int port_ = 0;
    std::string scheme_;
};

// Debian's tinyproxy on a free loopback port, logging every request it relays.
class Proxy {
public:
    explicit Proxy(const ScratchDir& tmp, int connectPort = 443) {
        port_ = freePort();
        log_ = tmp / "proxy.log";
        const std::string conf = tmp / "proxy.conf";
        writeFile(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        "MaxClients 20\nLogLevel Info\nLogFile \"" + log_ + "\"\nConnectPort " +
                        std::to_string(connectPort) + "\n");
        child_ = Child({"/usr/bin/tinyproxy", "-d", "-c", conf});
        if (!waitForPort("127.0.0.1", port_, std::chrono::seconds(10)))
            throw std::runtime_error("tinyproxy did not start: " + child_.err());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fileExists(log_) ? readFile(log_) : ""; }

private:
    Child child_;
    int port_ = 0;
    std::string log_;
};

}  // namespace tarn::test
