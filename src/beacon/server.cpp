#include "beacon/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/hex.hpp"
#include "base/net_address.hpp"
#include "base/unique_fd.hpp"
#include "beacon/beacon.hpp"
#include "beacon/clean_path.hpp"
#include "beacon/request_deadlines.hpp"

namespace tarn::beacon {

namespace {

using namespace std::chrono_literals;

// Limits that keep a busy or hostile LAN from tying up the router: a connection has 3 s from
// accept, and again 3 s from each answer, to deliver a whole request (see slotOf below), so an
// idle keep-alive connection ends 3 s after its last answer; the library's own time-out drops a
// connection that stays silent for 3 s at any point (one that stops reading its answer, too).
// At most 32 connections at once (beyond that, clients wait in the listen backlog), 16 KiB of
// buffer per connection.
// No limit per client address: it would accept and close each excess connection at once, and a
// keep-alive client that reconnects at once would keep the one serving thread busy doing just that.
constexpr unsigned kTimeoutSec = 3;
constexpr auto kRequestTime = 3s;
constexpr unsigned kMaxConnections = 32;
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr std::size_t kThreadStack = 64 * 1024;
constexpr int kBacklog = 16;
constexpr auto kShutdownGrace = 2s;
constexpr auto kStartupWait = 20ms;  // the server gets going before Serve reports success
constexpr auto kIdleWatch = 24h;     // how long the watcher sleeps when no connection has a deadline

struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
};

bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

template <class Sockaddr>
Address addressOf(const Sockaddr& s) {
    Address a;
    std::memcpy(&a.storage, &s, sizeof s);
    a.len = sizeof s;
    return a;
}

// host:port with a literal IP host; an IPv4-mapped IPv6 host listens as plain IPv4.
Result<Address> parseListen(const std::string& listen) {
    const auto bad = [&] { return fail("beacon: listen address \"" + listen + "\" is not ip:port"); };
    const auto split = net::splitHostPort(listen);
    std::uint16_t port = 0;
    if (!split || !parsePort(split->port, port)) return bad();
    const auto ip = net::parseIP(split->host);
    if (!ip) return bad();
    if (const auto v4 = net::ipv4Of(*ip)) {
        in_addr addr{};
        std::memcpy(&addr, v4->data(), v4->size());
        return addressOf(sockaddr_in{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = addr, .sin_zero = {}});
    }
    in6_addr addr{};
    std::memcpy(&addr, ip->bytes.data(), ip->bytes.size());
    return addressOf(sockaddr_in6{.sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_flowinfo = 0,
                                  .sin6_addr = addr, .sin6_scope_id = 0});
}

Result<UniqueFd> listenOn(const std::string& listen) {
    auto addr = parseListen(listen);
    if (!addr) return std::unexpected(addr.error());
    UniqueFd fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(Error::sys("socket", listen, errno));
    // A restarted daemon must be able to bind while connections of the old one linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (addr->storage.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0)
        return std::unexpected(Error::sys("bind", listen, errno));
    if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(Error::sys("listen", listen, errno));
    return fd;
}

using Response = std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)>;
using Daemon = std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)>;

Response makeResponse(std::string_view body, MHD_ResponseMemoryMode mode) {
    return Response(MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), mode),
                    &MHD_destroy_response);
}

// Everything the serving thread uses: the responses, fixed once the server runs, and the
// request deadlines, which it shares with the watcher thread.
struct Server {
    std::string body;
    Response ok{nullptr, &MHD_destroy_response};
    Response notAllowed{nullptr, &MHD_destroy_response};
    RequestDeadlines deadlines{kMaxConnections, kRequestTime};
    Daemon daemon{nullptr, &MHD_stop_daemon};  // declared last: stopped before the rest goes
};

// Slow clients. The library's own time-out counts only silence, so a client that sends one byte
// a second keeps its connection, and 32 of them keep every one. The library has no call that
// closes a connection from outside its thread, and running its event loop ourselves (external
// select) would replace its whole epoll loop for one timer. So a watcher thread keeps each
// connection's deadline, armed at accept and again after each answer, disarmed once the request
// is in (for GET and HEAD that includes any body: the answer waits for it), and shuts a late
// connection's socket down in both directions. It does not close it: the descriptor stays the
// library's, whose thread then sees the hang-up (or, if the client sends on, a reset) and closes
// the connection itself. The library reports a connection closed before it closes the socket,
// and that report and the cut take the same lock, so a cut never reaches a reused descriptor.
RequestDeadlines::Slot* slotOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<RequestDeadlines::Slot*>(info->socket_context) : nullptr;
}

void connectionEvent(void* cls, MHD_Connection* connection, void** socketContext,
                     MHD_ConnectionNotificationCode code) {
    RequestDeadlines& deadlines = static_cast<Server*>(cls)->deadlines;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socketContext = info ? deadlines.add(info->connect_fd) : nullptr;
    } else {
        deadlines.remove(static_cast<RequestDeadlines::Slot*>(*socketContext));
        *socketContext = nullptr;
    }
}

// The request is in and answered: its deadline no longer applies.
MHD_Result reply(Server& server, MHD_Connection* connection, unsigned status, MHD_Response* response) {
    server.deadlines.disarm(slotOf(connection));
    return MHD_queue_response(connection, status, response);
}

// What the server knows about one request between the library's calls.
struct RequestState {
    std::string redirect;  // the clean target when the path was not clean
    bool headerSeen = false;
};

std::string cleanTarget(std::string_view target) {
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    std::string clean = cleanPath(path);
    if (clean == path) return {};
    if (q != std::string_view::npos) clean.append(target.substr(q));
    std::string location;
    for (unsigned char c : clean) {
        if (c > 0x20 && c < 0x7F) {
            location += static_cast<char>(c);
        } else {
            location += '%';
            hex::appendFixed(location, c, 2, hex::Case::Upper);
        }
    }
    return location;
}

// Called with the raw request target before any decoding; its result is the request's context.
void* beginRequest(void*, const char* uri, MHD_Connection*) {
    try {
        auto state = std::make_unique<RequestState>();
        if (uri && uri[0] == '/') state->redirect = cleanTarget(uri);
        return state.release();
    } catch (...) {
        return nullptr;  // out of memory: the request is refused below
    }
}

// After an answer the connection waits for its next request, with a deadline again. (When the
// connection is closing instead, its slot is freed right after.)
void endRequest(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    const std::unique_ptr<RequestState> state(static_cast<RequestState*>(*context));
    *context = nullptr;
    static_cast<Server*>(cls)->deadlines.arm(slotOf(connection));
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char*, std::size_t* uploadSize, void** context) {
    auto* state = static_cast<RequestState*>(*context);
    if (!state) return MHD_NO;
    auto& server = *static_cast<Server*>(cls);
    const bool first = !std::exchange(state->headerSeen, true);
    if (!state->redirect.empty()) {
        Response r = makeResponse("", MHD_RESPMEM_PERSISTENT);
        if (!r || MHD_add_response_header(r.get(), "Location", state->redirect.c_str()) != MHD_YES) return MHD_NO;
        return reply(server, connection, MHD_HTTP_MOVED_PERMANENTLY, r.get());
    }
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD")  // answered at once; the library then closes without reading a body
        return reply(server, connection, MHD_HTTP_METHOD_NOT_ALLOWED, server.notAllowed.get());
    // GET and HEAD are answered once the whole request is in, which keeps the connection reusable.
    if (first || *uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    return reply(server, connection, MHD_HTTP_OK, server.ok.get());  // HEAD: the library omits the body
}

// Stops accepting, lets requests in progress finish for up to the grace time, then closes the rest.
// The library hands the listening socket back at once, but its thread may still add it to or
// remove it from its epoll set until it stops; closed before that, the number could already name
// another file. So it is only shut down at once (the kernel refuses new clients from then on) and
// closed after MHD_stop_daemon has joined the library's thread.
void shutDown(Server& server) {
    const MHD_socket listener = MHD_quiesce_daemon(server.daemon.get());
    if (listener != MHD_INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
    const auto giveUp = std::chrono::steady_clock::now() + kShutdownGrace;
    while (std::chrono::steady_clock::now() < giveUp) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(server.daemon.get(), MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (!info || info->num_connections == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    server.daemon.reset();
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
}

// The watcher: cuts off connections that are late with their request until ctx ends, then shuts
// the server down. Between cuts it sleeps until the next deadline, or until a connection gets
// one when none had.
void watch(const Context& ctx, Server& server) {
    while (!ctx.done()) {
        const Context wake = ctx.withCancel();
        const auto next = server.deadlines.cutLate(wake);
        wake.waitDone(next ? *next - std::chrono::steady_clock::now() : kIdleWatch);
    }
    shutDown(server);
}

// Threads started here take no process signals: the daemon reads those itself.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_{};
};

bool sameSocket(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status start(Server& server, const UniqueFd& listener, const std::string& listen) {
    server.ok = makeResponse(server.body, MHD_RESPMEM_PERSISTENT);
    server.notAllowed = makeResponse("method\n", MHD_RESPMEM_PERSISTENT);
    if (!server.ok || !server.notAllowed) return fail("beacon: out of memory");
    const bool headersSet =
        MHD_add_response_header(server.ok.get(), "Content-Type", "application/json; charset=utf-8") == MHD_YES &&
        MHD_add_response_header(server.ok.get(), "Cache-Control", "no-store") == MHD_YES &&
        MHD_add_response_header(server.notAllowed.get(), "Allow", "GET, HEAD") == MHD_YES &&
        MHD_add_response_header(server.notAllowed.get(), "Content-Type", "text/plain; charset=utf-8") == MHD_YES &&
        MHD_add_response_header(server.notAllowed.get(), "X-Content-Type-Options", "nosniff") == MHD_YES;
    if (!headersSet) return fail("beacon: out of memory");

    // The library closes a socket handed to it on some failure paths and not on others, so it gets
    // a duplicate; ours is closed by the caller, and the duplicate only if the library left it open.
    const int handed = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
    if (handed < 0) return std::unexpected(Error::sys("dup", listen, errno));
    server.daemon.reset(MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &answer, &server,
        MHD_OPTION_LISTEN_SOCKET, handed, MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSec,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
        MHD_OPTION_URI_LOG_CALLBACK, &beginRequest, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &endRequest, &server,
        MHD_OPTION_NOTIFY_CONNECTION, &connectionEvent, &server, MHD_OPTION_END));
    if (!server.daemon) {
        if (sameSocket(handed, listener.get())) ::close(handed);
        return fail("beacon: cannot start the http server on " + listen);
    }
    return {};
}

}  // namespace

Status Serve(const Context& ctx, const std::string& listen, std::string_view version, std::string_view address) {
    auto listener = listenOn(listen);
    if (!listener) return std::unexpected(listener.error());

    std::shared_ptr<Server> server;
    try {
        server = std::make_shared<Server>();
        server->body = Body(version, address);
    } catch (const std::bad_alloc&) {
        return fail("beacon: out of memory");
    }
    const SignalsBlocked quiet;
    if (auto started = start(*server, *listener, listen); !started) return started;

    try {
        std::thread([ctx, server] { watch(ctx, *server); }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("beacon: cannot start the watcher: ") + e.what());
    }
    std::this_thread::sleep_for(kStartupWait);
    if (auto err = ctx.err()) return std::unexpected(*err);
    return {};
}

}  // namespace tarn::beacon
