#pragma once
// The development ledger's logic, apart from the HTTP server: envelope verification, the
// in-memory registry, the test rules that bend answers, and the record of every request.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarn::devledger {

struct Header {
    std::string name, value;
};

struct Request {
    std::string method, path;
    std::vector<Header> headers;  // in the order received
    std::string body;
};

struct Answer {
    int status = 200;
    std::string body;
    std::vector<Header> headers;
    bool gzip = false;
    bool drop = false;                 // close the connection without answering
    std::int64_t delayMs = 0;          // wait this long first
};

// What a verified envelope carried.
struct Envelope {
    std::string agent, type, label;
    std::int64_t seq = 0;
};

// The byte-exact envelope {"payload":<canonical>,"sig":"0x..."}, a canonical payload of the
// path's type and a signature that recovers to "agent". The error names what failed.
Result<Envelope> verify(const Request& req);

// A test rule: applies to the next `times` requests whose last path segment is `segment`
// (any segment when empty); times <= 0 applies forever. Without status, redirect or drop the
// request is processed normally, after the delay and with the gzip choice; with `tamper`, one
// digit of the envelope's signature is changed before it is verified (a body damaged on its
// way), so the ledger's own check refuses it; with `date`, the answer's Date header says that time
// (a ledger whose clock, or a router's, is far off).
struct Rule {
    std::string segment;
    int times = 1;
    std::optional<int> status;
    std::string body;
    int repeat = 1;                    // the body sent this many times over
    std::int64_t delayMs = 0;
    bool gzip = false;
    std::optional<int> redirect;       // 301, 302, 303, 307 or 308, to `location`
    std::string location;
    bool drop = false;
    bool tamper = false;
    std::string date;                  // a Date header of its own ("Sat, 01 Jan 2000 00:00:00 GMT")
};

struct Recorded {
    Request request;
    int status = 0;                    // 0 when the connection was dropped
    bool verified = false;
    std::string note;                  // the verification error, if any
};

class Ledger {
public:
    // Answers one request and records it; the test endpoints under "/_" are not recorded.
    Answer handle(const Request& req);

private:
    Answer ledgerAnswer(const Request& req, const Result<Envelope>& env);
    Answer control(const Request& req);
    std::string requestsJson();

    std::mutex mu_;
    std::map<std::string, std::string> registered_;  // agent -> label
    std::map<std::string, std::int64_t> lastSeq_;    // agent -> highest accepted seq
    std::deque<Rule> rules_;
    std::vector<Recorded> recorded_;
};

// The last non-empty segment of a path: "/moved/register" -> "register".
std::string lastSegment(const std::string& path);

}  // namespace tarn::devledger
