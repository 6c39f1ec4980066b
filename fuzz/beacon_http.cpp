// The beacon's request path, end to end: beacon::Serve runs once per process on 127.0.0.1 (a
// free port), and each input goes to it as raw bytes over a new connection.
//   - everything that comes back is a sequence of well-formed HTTP/1.x responses (status line,
//     header lines, a Content-Length matching the body), with a status the beacon or its
//     library may give (200, 301, 400, 405, 413, 414, 417, 431, 501, 505; 100 before a final one);
//   - a 200 carries the headers the beacon sets and exactly the beacon body (or no body, for
//     HEAD), a 405 says Allow: GET, HEAD, a 301 points at a clean, printable path;
//   - meanwhile and afterwards the beacon answers a plain GET on another connection with 200
//     and its body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "beacon/beacon.hpp"
#include "beacon/clean_path.hpp"
#include "beacon/server.hpp"
#include "check.hpp"

namespace {

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kAddress = "0x52908400098527886E0F7030069857D2E4169EE7";
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr std::size_t kMaxAnswer = 1 << 20;

std::uint16_t port = 0;
std::string body;

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("free port");
        std::abort();
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

int connectToBeacon() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // libFuzzer's time-out alarm lands in this thread (the beacon's threads block signals), so
    // every call here may be interrupted: an interrupted connect goes on in the background.
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected && fd >= 0 && errno == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t len = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        if (!connected) errno = error;
    }
    if (!connected) {
        std::perror("connect to the beacon");
        std::abort();
    }
    const timeval sendWait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
}

// Appends what arrives within `wait`; false once the server has closed (or reset) the connection.
bool readFor(int fd, std::string& answer, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (answer.size() < kMaxAnswer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// Closes with a reset: libmicrohttpd notices that at once, while a plain close of a connection
// that sent part of a request keeps its slot until the 3 s time-out.
void abortiveClose(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                          std::string_view::npos)
            return false;
    return true;
}

struct Response {
    int status = 0;
    std::string headers;  // "name: value\n" lines, names lower-cased
    std::string location, allow, contentType, cacheControl;
    long contentLength = -1;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

enum class Parsed { Complete, Partial };

// Reads one response head at `at`: Partial when its end has not arrived yet.
Parsed readHead(std::string_view all, std::size_t& at, Response& r, const std::string& detail) {
    const std::size_t end = all.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return Parsed::Partial;
    std::string_view head = all.substr(at, end + 2 - at);
    at = end + 4;
    const std::size_t eol = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, eol);
    FUZZ_CHECK((statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ")) && statusLine.size() >= 12,
               detail);
    const std::string_view code = statusLine.substr(9, 3);
    FUZZ_CHECK(code.find_first_not_of("0123456789") == std::string_view::npos, detail);
    FUZZ_CHECK(statusLine.size() == 12 || statusLine[12] == ' ', detail);
    r.status = std::stoi(std::string(code));
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        const std::size_t e = head.find("\r\n");
        const std::string_view line = head.substr(0, e);
        head.remove_prefix(e + 2);
        const std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && isToken(line.substr(0, colon)), detail);
        FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, detail);
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        const std::string name = lower(line.substr(0, colon));
        r.headers += name + ": " + std::string(value) + "\n";
        if (name == "location") r.location = value;
        else if (name == "allow") r.allow = value;
        else if (name == "content-type") r.contentType = value;
        else if (name == "cache-control") r.cacheControl = value;
        else if (name == "content-length") {
            FUZZ_CHECK(!value.empty() && value.size() <= 9 &&
                           value.find_first_not_of("0123456789") == std::string_view::npos,
                       detail);
            r.contentLength = std::stol(std::string(value));
        }
    }
    return Parsed::Complete;
}

const std::set<int> kStatuses{100, 200, 301, 400, 405, 413, 414, 417, 431, 501, 505};

// Checks every complete response of the answer; Partial when it ends inside one. `bodies`
// counts the beacon bodies seen.
Parsed checkAnswer(std::string_view answer, std::string_view request, int& bodies) {
    const std::string detail = std::string(answer) + " | request: " + std::string(request);
    std::size_t at = 0;
    bodies = 0;
    while (at < answer.size()) {
        Response r;
        if (readHead(answer, at, r, detail) == Parsed::Partial) return Parsed::Partial;
        FUZZ_CHECK(kStatuses.contains(r.status), detail);
        if (r.status == 100) continue;
        FUZZ_CHECK(r.contentLength >= 0, detail);
        const std::string_view rest = answer.substr(at);
        const auto length = static_cast<std::size_t>(r.contentLength);
        // A response to HEAD announces its length but has no body: the next response, or the end, follows.
        const bool noBody = length > 0 && (rest.empty() || rest.starts_with("HTTP/1."));
        if (!noBody && rest.size() < length) return Parsed::Partial;
        if (r.status == 200) {
            FUZZ_CHECK(r.contentType == "application/json; charset=utf-8" && r.cacheControl == "no-store", detail);
            FUZZ_CHECK(length == body.size(), detail);
            if (!noBody) {
                FUZZ_CHECK(rest.starts_with(body), detail);
                ++bodies;
            }
        } else if (r.status == 405) {
            FUZZ_CHECK(r.allow == "GET, HEAD", detail);
        } else if (r.status == 301) {
            FUZZ_CHECK(r.location.starts_with('/'), detail);
            for (const unsigned char c : r.location) FUZZ_CHECK(c > 0x20 && c < 0x7F, detail);
            const std::string_view path = std::string_view(r.location).substr(0, r.location.find('?'));
            FUZZ_CHECK(tarn::beacon::cleanPath(path) == path, detail);
        }
        if (!noBody) at += length;
    }
    return Parsed::Complete;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const tarn::Context ctx = tarn::Context::background().withCancel();  // never cancelled
    port = freePort();
    body = tarn::beacon::Body(kVersion, kAddress);
    const auto served = tarn::beacon::Serve(ctx, "127.0.0.1:" + std::to_string(port), kVersion, kAddress);
    if (!served) {
        std::fprintf(stderr, "beacon: %s\n", served.error().what().c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const int fd = connectToBeacon();
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);

    // A plain GET on a second connection, accepted after the input had arrived: once it is
    // answered, the server has taken up the input too.
    constexpr std::string_view probe = "GET / HTTP/1.0\r\n\r\n";
    const int probeFd = connectToBeacon();
    sendAll(probeFd, probe);
    std::string normal;
    const bool probeOpen = readFor(probeFd, normal, kAnswerWait);
    ::close(probeFd);
    int bodies = 0;
    FUZZ_CHECK(!probeOpen && checkAnswer(normal, probe, bodies) == Parsed::Complete && bodies == 1 &&
                   normal.starts_with("HTTP/1.1 200 "),
               normal + " | after request: " + std::string(request));

    std::string answer;
    bool open = readFor(fd, answer, std::chrono::milliseconds(2));
    const auto giveUp = std::chrono::steady_clock::now() + kAnswerWait;
    while (checkAnswer(answer, request, bodies) == Parsed::Partial && open &&
           std::chrono::steady_clock::now() < giveUp)
        open = readFor(fd, answer, std::chrono::milliseconds(50));
    FUZZ_CHECK(checkAnswer(answer, request, bodies) == Parsed::Complete,
               "a response cut short: " + answer + " | request: " + std::string(request));
    abortiveClose(fd);
    return 0;
}
