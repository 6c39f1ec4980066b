/*
 * Tests the beacon from the exact bytes of its JSON body up to a running HTTP server reached over
 * real sockets. The client side is raw: request builds the text, exchange sends it and splits what
 * readToEnd collected into a Reply, so the end of the connection marks the end of an answer. Tests
 * on the Beacon fixture call start first, and its teardown cancels the context and waits until the
 * address refuses connections. SlowClient trickles bytes and measures when the server cuts it off.
 * Servers get different loopback addresses, so one that is still stopping cannot hold up the next.
 */
#include "beacon/beacon.hpp"
#include "beacon/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "beacon/clean_path.hpp"

namespace tarn::beacon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

TEST(Body, HoldsTheFiveMembersInOrder) {
    EXPECT_EQ(Body("1.0.0", kAddress),
              R"({"tarn":"qz-agent","role":"router","version":"1.0.0",)"
              R"("agent":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","module":"tarn_ledger"})");
    // An unset address keeps its member, with an empty string as the value.
    EXPECT_EQ(Body("1.0.0", ""), R"({"tarn":"qz-agent","role":"router","version":"1.0.0","agent":"","module":"tarn_ledger"})");
}

TEST(Body, QuotesOddTextVisibly) {
    struct Case {
        std::string_view in, want;
    };
    // The row with a zero byte passes its length, 3, because a plain literal would end at that
    // byte. The literal before the letter a is split, or the hex escape would take the a as one
    // more digit.
    for (auto [in, want] : std::initializer_list<Case>{
             {"a\"b\\c", R"("a\"b\\c")"},
             {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
             {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
             {"\xff" "a\xc3", R"("\xffa\xc3")"},
             {"é常", "\"é常\""},
             {"\xc2\x85\xc2\xa0\xe2\x80\xa8", R"("\u0085\u00a0\u2028")"},
             {"\xef\xbb\xbf\xee\x80\x80", R"("\ufeff\ue000")"},
             {"\xf3\xb0\x80\x80\xf0\x9f\x98\x80", "\"\\U000f0000😀\""},
         }) {
        SCOPED_TRACE(in);
        const std::string body = Body(in, "");
        // The key with its quotes and colon is 10 characters long, so from lands on the opening
        // quote of the value.
        const auto from = body.find(R"("version":)") + 10;
        EXPECT_EQ(body.substr(from, body.find(R"(,"agent")") - from), want);
    }
}

TEST(CleanPath, MatchesTheRouterRules) {
    struct Case {
        std::string_view in, want;
    };
    // The last character alone decides about a trailing slash: "/a/." becomes "/a", but "/a/./"
    // becomes "/a/". Three dots are an ordinary segment name.
    for (auto [in, want] : std::initializer_list<Case>{
             {"/", "/"}, {"//", "/"}, {"/a/b", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"},
             {"/a/../b", "/b"}, {"/../..", "/"}, {"/a/..", "/"}, {"/a/../", "/"}, {"/a/b/", "/a/b/"},
             {"/a//", "/a/"}, {"/a/.", "/a"}, {"/a/./", "/a/"}, {"/.../x", "/.../x"},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(cleanPath(in), want);
    }
}

// --- the server, over real sockets on loopback addresses of its own (the port is always 8765) ---

sockaddr_in endpoint(const std::string& host) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

UniqueFd connectTo(const std::string& host) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = endpoint(host);
    // An empty UniqueFd stands for a failed connect; exchange and refuses both test for it.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// Reads until the peer closes; nullopt when it is still open after `limit`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = Clock::now() + limit;
    for (;;) {
        // Rounded down to whole milliseconds, so less than 1 ms left already counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Bytes read so far are dropped here: the caller learns only that the peer kept the
        // connection open.
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the clock decides whether
        // to go on.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the end, with the bytes received until then.
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

Reply exchange(const std::string& host, const std::string& request) {
    UniqueFd fd = connectTo(host);
    EXPECT_TRUE(fd) << "connect " << host;
    if (!fd) return {};
    EXPECT_EQ(::write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto raw = readToEnd(fd.get(), 5s);
    EXPECT_TRUE(raw) << "no answer";
    Reply r;
    if (!raw) return r;
    const auto headEnd = raw->find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos) << *raw;
    if (headEnd == std::string::npos) return r;
    r.body = raw->substr(headEnd + 4);
    std::size_t at = raw->find("\r\n");
    // "HTTP/1.1 " takes 9 characters, so the three digits from index 9 are the status.
    r.status = std::stoi(raw->substr(9, 3));
    // Here at is the line break in front of the next header. The break after the last header is
    // also the start of the blank line, so at then equals headEnd and the loop stops.
    while (at < headEnd) {
        const auto next = raw->find("\r\n", at + 2);
        const std::string line = raw->substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values other than EOF, hence the step through unsigned
        // char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = next;
    }
    return r;
}

std::string request(std::string_view method, std::string_view target) {
    // With "Connection: close" the server ends the connection after its answer, which is what
    // readToEnd waits for.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: router\r\nConnection: close\r\n\r\n";
}

// Any failed connect counts, whatever its errno. A probe that succeeds briefly takes up a
// connection of the server.
bool refuses(const std::string& host) { return !connectTo(host); }

// One running beacon on `host`; stopped (by ending its context) when the test ends.
class Beacon : public ::testing::Test {
protected:
    void start(const std::string& host, std::string_view address = kAddress) {
        // Set before Serve, so that TearDown waits for the address even when the assertion below
        // fails.
        host_ = host;
        auto st = Serve(ctx_, host + ":8765", "1.0.0", address);
        ASSERT_TRUE(st) << st.error().what();
    }
    void TearDown() override {
        ctx_.cancel();
        if (host_.empty()) return;
        // Cancelling only wakes the watcher thread, which then stops the server on its own time,
        // so the address may still accept connections for a moment.
        const auto until = Clock::now() + 5s;
        while (!refuses(host_) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    // googletest builds a new fixture object for each test, so a cancelled context is not carried
    // over to the next one.
    Context ctx_ = Context::background().withCancel();
    std::string host_;
};

TEST_F(Beacon, AnswersGetAndHeadAndRefusesOtherMethods) {
    start("127.0.0.21");
    const std::string body = Body("1.0.0", kAddress);
    struct Case {
        std::string_view method, target;
        int status;
        std::string_view wantBody;
    };
    // Methods are compared with their case, so "get" is refused just like POST. The expected
    // bodies are views into body above, which must outlive the loop.
    for (auto [method, target, status, wantBody] : std::initializer_list<Case>{
             {"GET", "/", 200, body},
             {"GET", "/any/path?x=1", 200, body},
             {"HEAD", "/", 200, ""},
             {"POST", "/", 405, "method\n"},
             {"PUT", "/x", 405, "method\n"},
             {"get", "/", 405, "method\n"},
         }) {
        SCOPED_TRACE(std::string(method) + " " + std::string(target));
        Reply r = exchange("127.0.0.21", request(method, target));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, wantBody);
        EXPECT_TRUE(r.headers.contains("date"));
        if (status == 200) {
            EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
            EXPECT_EQ(r.headers["cache-control"], "no-store");
            // HEAD announces the length that GET would send, although its own body is empty.
            EXPECT_EQ(r.headers["content-length"], std::to_string(body.size()));
        } else {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD");
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
            // Six letters of "method" and the line feed.
            EXPECT_EQ(r.headers["content-length"], "7");
        }
    }
}

TEST_F(Beacon, AnswersSeveralRequestsOnOneConnection) {
    start("127.0.0.28");
    UniqueFd fd = connectTo("127.0.0.28");
    ASSERT_TRUE(fd);
    // Both requests go out in one write. The first leaves the connection open; the second, built
    // by request, asks for the close that lets readToEnd finish.
    const std::string twice = "GET / HTTP/1.1\r\nHost: r\r\n\r\n" + request("HEAD", "/again");
    ASSERT_EQ(::write(fd.get(), twice.data(), twice.size()), static_cast<ssize_t>(twice.size()));
    const auto got = readToEnd(fd.get(), 5s);
    ASSERT_TRUE(got);
    std::size_t answers = 0;
    for (auto at = got->find("HTTP/1.1 200 OK\r\n"); at != std::string::npos; at = got->find("HTTP/1.1 200 OK\r\n", at + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << *got;
}

TEST_F(Beacon, RedirectsUncleanPathsToTheirCleanForm) {
    start("127.0.0.22", "");
    struct Case {
        std::string_view method, target, location;
    };
    // The redirect is decided before the method is looked at, so POST gets 301 here and not 405.
    // The query is left out of the cleaning and appended unchanged.
    for (auto [method, target, location] : std::initializer_list<Case>{
             {"GET", "//", "/"},
             {"GET", "/a//b/", "/a/b/"},
             {"HEAD", "/a/./b/../c?q=1&r", "/a/c?q=1&r"},
             {"POST", "/..", "/"},
         }) {
        SCOPED_TRACE(target);
        Reply r = exchange("127.0.0.22", request(method, target));
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.headers["location"], location);
    }
    const Reply r = exchange("127.0.0.22", request("GET", "/clean"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("agent":"")"), std::string::npos);
}

TEST_F(Beacon, DropsAClientThatSendsNothing) {
    start("127.0.0.23");
    UniqueFd idle = connectTo("127.0.0.23");
    ASSERT_TRUE(idle);
    const auto began = Clock::now();
    const auto got = readToEnd(idle.get(), 8s);
    ASSERT_TRUE(got) << "still connected after 8 s";
    EXPECT_EQ(*got, "");
    // The clock starts only after the connect, so the cut at 3 s can seem slightly early; 2500 ms
    // leaves room for that.
    EXPECT_GE(Clock::now() - began, 2500ms);
}

// A client that sends `head` at once, then one more byte of `trickle` every quarter second (well
// inside the 3 s that the library allows between two bytes) for as long as the server keeps it.
struct SlowClient {
    UniqueFd fd;
    std::string trickle;
    const Clock::time_point from = Clock::now();  // no deadline runs out sooner than 3 s after this
    std::size_t sent = 0;
    // Empty while the connection is open. Once step has set it, further steps do nothing.
    std::optional<Clock::duration> closedAfter;

    SlowClient(const std::string& host, std::string_view head, std::string trickleText)
        : fd(connectTo(host)), trickle(std::move(trickleText)) {
        EXPECT_TRUE(fd) << "connect " << host;
        if (fd) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program. An empty head sends nothing, and the result 0 still
            // matches.
            EXPECT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        }
    }
    bool open() const { return fd && !closedAfter; }
    // Notes a close by the server (end of stream or reset), then sends the next byte if any.
    void step() {
        if (!open()) return;
        char buf[4096];
        ssize_t n;
        // Drains whatever has arrived, such as an answer, so that the last result shows the state
        // of the connection.
        while ((n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        // Zero is the end of the stream. EAGAIN means only that nothing is waiting; other errors,
        // such as a reset, count as a close. errno is read only after a negative result.
        bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        // Once the trickle is used up, the client stays silent and only watches for the close.
        if (!closed && sent < trickle.size())
            closed = ::send(fd.get(), &trickle[sent++], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        if (closed) closedAfter = Clock::now() - from;
    }
};

// Trickles every client until the server has closed them all or `limit` has passed.
void trickleUntilClosed(std::vector<SlowClient>& clients, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && std::ranges::any_of(clients, &SlowClient::open)) {
        std::ranges::for_each(clients, &SlowClient::step);
        // At four bytes a second, 200 bytes last for 50 s, far beyond the 8 s limit the test
        // passes, so the trickle does not run dry first.
        std::this_thread::sleep_for(250ms);
    }
}

// A header that never ends, for the clients that send it slowly.
const std::string kEndlessHeader = "X-Slow: " + std::string(200, 'a');

TEST_F(Beacon, GivesEachRequest3SecondsToArrive) {
    start("127.0.0.32");
    struct Case {
        std::string_view name;
        bool answeredFirst;  // a complete request and its answer before the slow part
        std::string head, trickle;
    };
    // None of the slow parts can ever complete a request: the lines have no end, and the body
    // sends 200 of the 100000 bytes it announces.
    const std::initializer_list<Case> cases{
        {"sends nothing", false, "", ""},
        {"slow request line", false, "", "GET /" + std::string(200, 'a')},
        {"slow header", false, "GET / HTTP/1.1\r\nHost: r\r\n", kEndlessHeader},
        {"slow body", false, "GET / HTTP/1.1\r\nHost: r\r\nContent-Length: 100000\r\n\r\n", std::string(200, 'b')},
        {"idle after an answer", true, "", ""},
        {"slow second request", true, "GET / HTTP/1.1\r\n", kEndlessHeader},
    };
    std::vector<SlowClient> clients;
    for (const Case& c : cases) {
        if (!c.answeredFirst) {
            clients.emplace_back("127.0.0.32", c.head, c.trickle);
            continue;
        }
        // Here the slow part, its head included, goes out byte by byte after the answer. The
        // reference is good only until the next emplace_back, which may move the elements.
        const SlowClient& client =
            clients.emplace_back("127.0.0.32", "GET / HTTP/1.1\r\nHost: r\r\n\r\n", c.head + c.trickle);
        std::string got;
        char buf[4096];
        pollfd p{client.fd.get(), POLLIN, 0};
        // Reads until the whole body is there, since the answer may come in pieces and the
        // connection stays open after it.
        while (!got.ends_with(Body("1.0.0", kAddress)) && ::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(client.fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.name << ": " << got;
    }
    // All the clients wait side by side, so one spell of at most 8 s covers every case.
    trickleUntilClosed(clients, 8s);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Clients were added in the order of the cases, so one index fits both.
        SCOPED_TRACE(cases.begin()[i].name);
        if (!clients[i].closedAfter) {
            ADD_FAILURE() << "still open after 8 s";
            continue;
        }
        // Guards against a cut that comes too soon. For the clients answered first, the deadline
        // was armed anew after the answer, so it falls even later.
        EXPECT_GE(*clients[i].closedAfter, 2500ms);
    }
}

// The slow-client attack: as many clients as the server takes connections, each sending a byte
// now and then and never completing its request. Each is cut off 3 s after it was taken, so a
// client that waits in the backlog gets its turn.
TEST_F(Beacon, AnswersWhileSlowClientsHoldEveryConnection) {
    start("127.0.0.33");
    std::vector<SlowClient> slow;
    // Must match kMaxConnections in server.cpp: with fewer clients a place would stay free, and
    // the probe would be answered without any slow client being cut off.
    for (int i = 0; i < 32; ++i) slow.emplace_back("127.0.0.33", "GET / HTTP/1.1\r\n", kEndlessHeader);
    std::this_thread::sleep_for(300ms);  // let the server take them all
    // The connect succeeds although no place is free, because the kernel completes it in the
    // listen backlog.
    UniqueFd probe = connectTo("127.0.0.33");
    ASSERT_TRUE(probe);
    const std::string get = request("GET", "/");
    ASSERT_EQ(::write(probe.get(), get.data(), get.size()), static_cast<ssize_t>(get.size()));
    std::string answer;
    bool answered = false;
    for (const auto until = Clock::now() + 8s; !answered && Clock::now() < until;) {
        std::ranges::for_each(slow, &SlowClient::step);
        pollfd p{probe.get(), POLLIN, 0};
        char buf[4096];
        // Stays positive when poll times out, so the round ends unanswered and the slow clients
        // get their next byte. Only a read that returns zero or less ends the outer loop.
        ssize_t n = 1;
        while (n > 0 && ::poll(&p, 1, 250) > 0 && (n = ::read(probe.get(), buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        answered = n <= 0;
    }
    ASSERT_TRUE(answered) << "no answer within 8 s";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

TEST_F(Beacon, BoundsConnectionsAndLetsTheNextWait) {
    start("127.0.0.24");
    std::vector<UniqueFd> held;
    for (int i = 0; i < 32; ++i) held.push_back(connectTo("127.0.0.24"));
    std::this_thread::sleep_for(200ms);  // let the server take them all
    UniqueFd waiting = connectTo("127.0.0.24");  // the kernel's backlog takes it
    ASSERT_TRUE(waiting);
    const std::string get = request("GET", "/");
    ASSERT_EQ(::write(waiting.get(), get.data(), get.size()), static_cast<ssize_t>(get.size()));
    // An answer would have ended the connection, so nullopt shows that the request is still
    // waiting.
    EXPECT_FALSE(readToEnd(waiting.get(), 500ms)) << "a 33rd connection was served";
    held.clear();
    // The waits add up to 200 + 500 + 2000 = 2700 ms, below the 3 s deadline of the held
    // connections, so it is their closing that frees a place.
    const auto answer = readToEnd(waiting.get(), 2s);
    ASSERT_TRUE(answer) << "the waiting connection was not served once the others ended";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
}

TEST_F(Beacon, StopsWhenItsContextEndsWithinTheGraceTime) {
    start("127.0.0.25");
    // A client in the middle of a slow request header, which it keeps alive with a line now and then.
    UniqueFd busy = connectTo("127.0.0.25");
    ASSERT_TRUE(busy);
    const std::string_view head = "GET / HTTP/1.1\r\n";
    ASSERT_EQ(::write(busy.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(100ms);
    ctx_.cancel();
    const auto began = Clock::now();
    while (!refuses("127.0.0.25") && Clock::now() - began < 5s) std::this_thread::sleep_for(20ms);
    // The listening socket is shut down before the grace time starts, so new clients are turned
    // away long before the 2 s are over.
    EXPECT_LT(Clock::now() - began, 1s) << "still accepting connections";
    bool closed = false;
    while (!closed && Clock::now() - began < 6s) {
        // The header line is 11 bytes long. The read after it waits up to 300 ms, which paces the
        // lines and notices a close; a failed send shows one as well.
        closed = ::send(busy.get(), "X-Wait: 1\r\n", 11, MSG_NOSIGNAL) < 0 || readToEnd(busy.get(), 300ms).has_value();
    }
    EXPECT_TRUE(closed);
    // The watcher has left its loop by now and cuts no late requests, so the end comes from
    // stopping the library after the 2 s of grace. The rest is slack.
    EXPECT_LT(Clock::now() - began, 3500ms) << "the request in progress was not cut off after the grace time";
}

TEST(Serve, ReturnsListenErrorsAtOnce) {
    const Context ctx = Context::background().withCancel();
    // Holds the address for the row that expects EADDRINUSE.
    auto first = Serve(ctx, "127.0.0.26:8765", "1.0.0", kAddress);
    ASSERT_TRUE(first) << first.error().what();
    struct Case {
        std::string listen, want;
    };
    for (const auto& [listen, want] : std::initializer_list<Case>{
             {"192.0.2.1:8765", "bind 192.0.2.1:8765: " + std::string(std::strerror(EADDRNOTAVAIL))},
             {"[::ffff:192.0.2.1]:8765", "bind [::ffff:192.0.2.1]:8765: " + std::string(std::strerror(EADDRNOTAVAIL))},
             {"127.0.0.26:8765", "bind 127.0.0.26:8765: " + std::string(std::strerror(EADDRINUSE))},
             {"127.0.0.26", R"(beacon: listen address "127.0.0.26" is not ip:port)"},
             {"router:8765", R"(beacon: listen address "router:8765" is not ip:port)"},
         }) {
        SCOPED_TRACE(listen);
        const auto began = Clock::now();
        auto st = Serve(ctx, listen, "1.0.0", kAddress);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().what(), want);
        EXPECT_LT(Clock::now() - began, 1s);
    }
    ctx.cancel();
}

// Serve lets the server get going for a moment and reports a context that ended meanwhile.
TEST(Serve, ReportsAContextThatEndsWhileItStarts) {
    // 5 ms is shorter than the 20 ms that Serve waits after starting the server, so the context
    // has ended by the time Serve checks it.
    const Context ctx = Context::background().withTimeout(5ms);
    auto st = Serve(ctx, "127.0.0.29:8765", "1.0.0", kAddress);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "context deadline exceeded");
    // Serve reports the error while the server it started may still be running; the watcher takes
    // it down soon after.
    const auto until = Clock::now() + 5s;
    while (!refuses("127.0.0.29") && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(refuses("127.0.0.29"));
}

TEST(Serve, ListensOnAnIpv4MappedAddressAsIpv4) {
    const Context ctx = Context::background().withCancel();
    ASSERT_TRUE(Serve(ctx, "[::ffff:127.0.0.27]:8765", "1.0.0", kAddress));
    // exchange connects over AF_INET, which an IPv6-only socket would not accept.
    EXPECT_EQ(exchange("127.0.0.27", request("GET", "/")).status, 200);
    ctx.cancel();
}

}  // namespace
}  // namespace tarn::beacon
