// The canonical writer (canon::Canonical) and the JSON string escaper (json::quote).
//
// The input is JSON text, read into a canon::Value: so the seeds are real payloads. Strings and
// member names may carry bytes that are not UTF-8: each invalid input byte b, and each code
// point U+F700+b (b = 0x80..0xFF) written in the text, becomes the raw byte b in the value.
// A number becomes a number text (canon::TextNumber) when its decimal text has an even length,
// else a 64-bit integer (an integer beyond that range: the number text) or a double (a number
// with a fraction or exponent).
//   - Canonical fails exactly when the value holds a number that is not an integer the ledger
//     can read (a double with a fraction, beyond 2^53 or not finite; a number text that is not
//     a 64-bit decimal integer);
//   - its output has no white space outside strings, parses back (nlohmann) to the value with
//     strings and names made valid UTF-8 (U+FFFD for each invalid byte), and names it lists in
//     byte order; when every name of an object is valid UTF-8 they come out strictly sorted;
//   - json::quote of every string (and of the whole input), in both modes, parses back to the
//     string made valid; with Html::Escape no < > & is left, and no character below U+0020
//     nor U+2028/U+2029 appears raw in either mode.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_string.hpp"
#include "base/utf8.hpp"
#include "canon/canonical.hpp"
#include "canon/value.hpp"
#include "check.hpp"

namespace {

namespace canon = tarn::canon;
namespace utf8 = tarn::utf8;
using Json = nlohmann::json;

constexpr char32_t kRawBase = 0xF700;
constexpr std::size_t kMaxDepth = 64;

// Input bytes that are not UTF-8 turned into U+F7xx, so that nlohmann reads the text.
std::string escapeInvalid(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const utf8::Decoded d = utf8::decode(in, i);
        if (d.valid) out.append(in.substr(i, d.len));
        else utf8::append(out, kRawBase + static_cast<unsigned char>(in[i]));
        i += d.len;
    }
    return out;
}

// U+F780..U+F7FF back into the raw bytes they stand for.
std::string unescapeRaw(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (d.valid && d.cp >= kRawBase + 0x80 && d.cp <= kRawBase + 0xFF) out += static_cast<char>(d.cp - kRawBase);
        else out.append(s.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// Builds the canon::Value as nlohmann reads the text.
class Builder {
public:
    bool null() { return put(canon::Value(nullptr)); }
    bool boolean(bool b) { return put(canon::Value(b)); }
    bool number_integer(Json::number_integer_t v) { return integer(static_cast<std::int64_t>(v), std::to_string(v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return integer(static_cast<std::int64_t>(v), std::to_string(v));
        return put(canon::Value(canon::TextNumber{std::to_string(v)}));
    }
    bool number_float(Json::number_float_t v, const std::string& text) {
        if (text.size() % 2 == 1) return put(canon::Value(static_cast<double>(v)));
        return put(canon::Value(canon::TextNumber{text}));
    }
    bool string(std::string& s) { return put(canon::Value(unescapeRaw(s))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(canon::Value(canon::Map{})); }
    bool key(std::string& k) {
        keys_.back() = unescapeRaw(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(canon::Value(canon::List{})); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

    canon::Value root;

private:
    bool integer(std::int64_t v, std::string text) {
        if (text.size() % 2 == 1) return put(canon::Value(v));
        return put(canon::Value(canon::TextNumber{std::move(text)}));
    }
    bool open(canon::Value v) {
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        canon::Value v = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(v));
    }
    bool put(canon::Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        canon::Value& top = stack_.back();
        if (auto* list = std::get_if<canon::List>(&top.v)) list->push_back(std::move(v));
        else std::get<canon::Map>(top.v)[keys_.back()] = std::move(v);  // a repeated name: the last one
        return true;
    }
    std::vector<canon::Value> stack_;
    std::vector<std::string> keys_;
};

// Whether the writer must accept the value.
bool writable(const canon::Value& value) {
    struct Visit {
        bool operator()(std::nullptr_t) const { return true; }
        bool operator()(bool) const { return true; }
        bool operator()(const std::string&) const { return true; }
        bool operator()(std::int64_t) const { return true; }
        bool operator()(const canon::TextNumber& n) const {
            std::string_view t = n.text;
            if (t.starts_with('-')) t.remove_prefix(1);
            if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
            std::int64_t parsed = 0;
            const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), parsed);
            return r.ec == std::errc() && r.ptr == n.text.data() + n.text.size();
        }
        bool operator()(double d) const {
            return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0;
        }
        bool operator()(const canon::List& l) const {
            for (const auto& e : l)
                if (!writable(e)) return false;
            return true;
        }
        bool operator()(const canon::Map& m) const {
            for (const auto& [k, e] : m)
                if (!writable(e)) return false;
            return true;
        }
    };
    return std::visit(Visit{}, value.v);
}

// The JSON value the canonical text must parse back to.
Json expected(const canon::Value& value) {
    struct Visit {
        Json operator()(std::nullptr_t) const { return nullptr; }
        Json operator()(bool b) const { return b; }
        Json operator()(const std::string& s) const { return utf8::toValid(s); }
        Json operator()(std::int64_t i) const { return i; }
        Json operator()(const canon::TextNumber& n) const { return std::stoll(n.text); }
        Json operator()(double d) const { return static_cast<std::int64_t>(d); }
        Json operator()(const canon::List& l) const {
            Json out = Json::array();
            for (const auto& e : l) out.push_back(expected(e));
            return out;
        }
        Json operator()(const canon::Map& m) const {
            Json out = Json::object();
            for (const auto& [k, e] : m) out[utf8::toValid(k)] = expected(e);  // later names win, as in a parse
            return out;
        }
    };
    return std::visit(Visit{}, value.v);
}

// The member names of every object in the order the text lists them, objects in document order.
struct NameLister : nlohmann::json_sax<Json> {
    std::vector<std::vector<std::string>> objects;
    std::vector<std::size_t> open;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open.push_back(objects.size());
        objects.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        objects[open.back()].push_back(k);
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The names of every object of the value, in the same order as NameLister lists the text's.
void namesOf(const canon::Value& value, std::vector<std::vector<std::string>>& out,
             std::vector<bool>& allValid) {
    if (const auto* list = std::get_if<canon::List>(&value.v)) {
        for (const auto& e : *list) namesOf(e, out, allValid);
    } else if (const auto* map = std::get_if<canon::Map>(&value.v)) {
        const std::size_t at = out.size();
        out.emplace_back();
        allValid.push_back(true);
        for (const auto& [k, e] : *map) {
            out[at].push_back(utf8::toValid(k));
            if (!utf8::isValid(k)) allValid[at] = false;
            namesOf(e, out, allValid);
        }
    }
}

bool whiteSpaceOutsideStrings(std::string_view text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return true;
        }
    }
    return false;
}

void checkQuote(std::string_view s) {
    for (const auto mode : {tarn::json::Html::Keep, tarn::json::Html::Escape}) {
        const std::string q = tarn::json::quote(s, mode);
        Json back;
        try {
            back = Json::parse(q);
        } catch (const Json::exception& e) {
            tarn::fuzz::violated("json::quote output parses as JSON", q + " | " + e.what(), __FILE__, __LINE__);
        }
        FUZZ_CHECK(back.is_string() && back.get<std::string>() == utf8::toValid(s), q);
        for (std::size_t i = 0; i < q.size(); ++i) {
            const auto c = static_cast<unsigned char>(q[i]);
            FUZZ_CHECK(c >= 0x20, q);
            if (mode == tarn::json::Html::Escape) FUZZ_CHECK(c != '<' && c != '>' && c != '&', q);
        }
        FUZZ_CHECK(q.find("\xE2\x80\xA8") == std::string::npos && q.find("\xE2\x80\xA9") == std::string::npos, q);
    }
}

void quoteEveryString(const canon::Value& value) {
    if (const auto* s = std::get_if<std::string>(&value.v)) checkQuote(*s);
    else if (const auto* list = std::get_if<canon::List>(&value.v))
        for (const auto& e : *list) quoteEveryString(e);
    else if (const auto* map = std::get_if<canon::Map>(&value.v))
        for (const auto& [k, e] : *map) {
            checkQuote(k);
            quoteEveryString(e);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkQuote(input);

    const std::string text = escapeInvalid(input);
    Builder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &builder);
    } catch (const Json::exception&) {
        parsed = false;
    }
    if (!parsed) return 0;
    const canon::Value& value = builder.root;
    quoteEveryString(value);

    const auto out = canon::Canonical(value);
    FUZZ_CHECK(out.has_value() == writable(value), out ? *out : out.error().what());
    if (!out) return 0;
    FUZZ_CHECK(!whiteSpaceOutsideStrings(*out), *out);

    Json back;
    try {
        back = Json::parse(*out);
    } catch (const Json::exception& e) {
        tarn::fuzz::violated("canonical text parses as JSON", *out + " | " + e.what(), __FILE__, __LINE__);
    }
    FUZZ_CHECK(back == expected(value), *out);

    NameLister lister;
    FUZZ_CHECK(Json::sax_parse(*out, &lister), *out);
    std::vector<std::vector<std::string>> names;
    std::vector<bool> allValid;
    namesOf(value, names, allValid);
    FUZZ_CHECK(lister.objects == names, *out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!allValid[i]) continue;
        for (std::size_t k = 1; k < names[i].size(); ++k) FUZZ_CHECK(names[i][k - 1] < names[i][k], *out);
    }
    return 0;
}
