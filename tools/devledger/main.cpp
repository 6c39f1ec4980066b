// tarn-devledger: a development ledger on 127.0.0.1 for tests and the demo.
//
//   tarn-devledger [--port N] [--log FILE] [--tls-cert PEM --tls-key PEM]
//
// Prints "tarn-devledger listening on http://127.0.0.1:PORT" once it accepts connections
// (port 0 picks a free one), writes one log line per request to FILE or standard output,
// and stops on SIGTERM or SIGINT. See ledger.hpp for the endpoints.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "ledger.hpp"

namespace {

using tarn::devledger::Answer;
using tarn::devledger::Header;
using tarn::devledger::Ledger;
using tarn::devledger::Request;

// main owns the one instance and hands its address to MHD, which passes it back as cls in each
// onRequest call. Connections run on their own threads, so a member added here can be touched by
// several requests at once.
struct Server {
    Ledger ledger;
    // Borrowed, never closed through this pointer: it is either stdout or the file that logFile in
    // main owns.
    std::FILE* log = stdout;
};

// Carries one request across the several onRequest calls MHD makes for it. It is allocated in the
// first call and freed in onCompleted.
struct Pending {
    Request req;
};

// Returning MHD_YES keeps the iteration going; MHD_NO would end it and lose the remaining headers.
// A header without a value arrives as null, which must not reach a string constructor.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Request*>(cls)->headers.push_back({key, value ? value : ""});
    return MHD_YES;
}

// Runs verify on its own, apart from the ledger's answer, so the note describes the request while
// the status describes the outcome. A request that fails verify gets the error text only if it is
// a POST; a GET gets no note.
void logRequest(std::FILE* log, const Request& req, const Answer& a) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::string note;
    if (auto env = tarn::devledger::verify(req); env)
        note = " agent=" + env->agent + " seq=" + std::to_string(env->seq) + " verified";
    else if (req.method == "POST" && !req.path.starts_with("/_"))
        note = " " + env.error().text;
    // A verified POST to /x might read "12:00:05 POST /x -> 200 agent=a seq=7 verified". Writing
    // the line in a single call keeps lines from different connection threads from mixing.
    std::fprintf(log, "%s %s %s -> %s%s\n", stamp, req.method.c_str(), req.path.c_str(),
                 a.drop ? "dropped" : std::to_string(a.status).c_str(), note.c_str());
    std::fflush(log);
}

// MHD calls this repeatedly per request: once with *reqCls null and only the headers ready, once
// for each piece of body, then once with *uploadSize at 0. A body delivered in two pieces
// therefore takes four calls, and only the last one answers.
MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** reqCls) {
    auto* server = static_cast<Server*>(cls);
    if (!*reqCls) {
        auto pending = std::make_unique<Pending>();
        pending->req.method = method;
        pending->req.path = url;
        MHD_get_connection_values(conn, MHD_HEADER_KIND, collectHeader, &pending->req);
        *reqCls = pending.release();  // reclaimed in onCompleted
        return MHD_YES;
    }
    auto* pending = static_cast<Pending*>(*reqCls);
    // Setting the size to 0 tells MHD that the whole piece was consumed; bytes left unclaimed
    // would be offered again.
    if (*uploadSize) {
        pending->req.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }

    const Request& req = pending->req;
    Answer a = server->ledger.handle(req);
    if (!req.path.starts_with("/_")) logRequest(server->log, req, a);
    // Blocks only this connection, since each has its own thread. The log line is already written,
    // so it appears before the client gets its answer.
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    if (a.drop) return MHD_NO;  // MHD closes the connection without an answer

    // The copy is needed because a.body dies when this function returns, while MHD sends the
    // response afterwards.
    MHD_Response* resp = MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
    for (const Header& h : a.headers) MHD_add_response_header(resp, h.name.c_str(), h.value.c_str());
    const MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(a.status), resp);
    // Gives up only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(resp);
    return r;
}

// Also runs for dropped or aborted requests, so Pending is freed on those paths too.
void onCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
    std::unique_ptr<Pending> reclaim(static_cast<Pending*>(*reqCls));
    *reqCls = nullptr;
}

int usage() {
    std::fputs("usage: tarn-devledger [--port N] [--log FILE] [--tls-cert PEM --tls-key PEM]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string logPath, certPath, keyPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a trailing "--log" alone ends in the usage text.
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--log") logPath = v;
        else if (a == "--tls-cert") certPath = v;
        else if (a == "--tls-key") keyPath = v;
        else return usage();
    }
    // The certificate and key must come together: one empty path and one filled path make the
    // comparison true.
    if (port < 0 || port > 65535 || certPath.empty() != keyPath.empty()) return usage();

    Server server;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(nullptr, &std::fclose);
    if (!logPath.empty()) {
        logFile.reset(std::fopen(logPath.c_str(), "a"));
        if (!logFile) {
            std::fprintf(stderr, "open %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 1;
        }
        server.log = logFile.get();
    }
    std::string cert, key;
    if (!certPath.empty()) {
        auto c = tarn::files::readFile(certPath);
        auto k = tarn::files::readFile(keyPath);
        if (!c || !k) {
            std::fprintf(stderr, "%s\n", (!c ? c.error() : k.error()).text.c_str());
            return 1;
        }
        cert = *c;
        key = *k;
    }

    // Every thread MHD starts inherits this mask, so only sigwait below sees the stop signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (!cert.empty()) flags |= MHD_USE_TLS;
    using Daemon = std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)>;
    // The port argument is 0 because MHD_OPTION_SOCK_ADDR supplies both address and port. The
    // options are variadic, so each value must have exactly the type MHD expects (hence 60u) and
    // MHD_OPTION_END must come last.
    Daemon daemon(cert.empty()
                      ? MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &server, MHD_OPTION_SOCK_ADDR, &addr,
                                         MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
                                         MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END)
                      : MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &server, MHD_OPTION_SOCK_ADDR, &addr,
                                         MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
                                         MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
                                         MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_END),
                  &MHD_stop_daemon);
    if (!daemon) {
        std::fprintf(stderr, "tarn-devledger: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    // With --port 0 the system picks the port at bind time, so the real number has to be asked
    // for.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    std::printf("tarn-devledger listening on %s://127.0.0.1:%u\n", cert.empty() ? "http" : "https",
                info ? info->port : static_cast<unsigned>(port));
    // Output to a pipe is buffered, and a parent process waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    // Connections still sleeping in a delay would hold up an orderly stop; a test ledger has
    // nothing to save, so leave at once.
    std::fflush(server.log);
    // Skips destructors and stdio cleanup, so neither MHD_stop_daemon nor fclose runs; that is why
    // the log is flushed first.
    std::_Exit(0);
}
