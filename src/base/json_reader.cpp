#include "base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/utf8.hpp"

namespace tarn::json {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Node node(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
}

// Builds the tree from the decoder's events. Objects within the kept depth get their members;
// deeper objects and everything inside arrays are only counted.
class TreeBuilder {
public:
    explicit TreeBuilder(const ReadOptions& options) : options_(options) {}

    bool null() { return scalar(Node{}); }
    bool boolean(bool b) {
        Node n = node(Node::Kind::Boolean);
        n.boolean = b;
        return scalar(std::move(n));
    }
    bool number_integer(Json::number_integer_t v) { return scalar(number(Json(v).dump(), v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        const bool fits = v <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return scalar(number(Json(v).dump(), fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                                                  : std::nullopt));
    }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(number(Json(v).dump(), {})); }
    bool string(std::string& s) {
        Node n = node(Node::Kind::String);
        n.text = std::move(s);
        return scalar(std::move(n));
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (!deeper()) return false;
        if (opaque_ > 0 || open_.size() >= options_.keepDepth) {
            if (opaque_++ == 0) place(node(Node::Kind::Object));
            return true;
        }
        open_.push_back(place(node(Node::Kind::Object)));
        return true;
    }
    bool key(std::string& k) {
        if (opaque_ == 0) key_ = std::move(k);
        return true;
    }
    bool end_object() {
        --depth_;
        if (opaque_ > 0) --opaque_;
        else open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        if (opaque_++ == 0) place(node(Node::Kind::Array));
        return true;
    }
    bool end_array() {
        --depth_;
        --opaque_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        error_ = e.what();
        return false;
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    static Node number(std::string text, std::optional<std::int64_t> integer) {
        Node n = node(Node::Kind::Number);
        n.text = std::move(text);
        n.integer = integer;
        return n;
    }
    bool deeper() {
        if (options_.maxDepth != 0 && depth_ >= options_.maxDepth) {
            error_ = "json: nesting deeper than " + std::to_string(options_.maxDepth);
            return false;
        }
        ++depth_;
        return true;
    }
    bool scalar(Node&& n) {
        if (opaque_ == 0) place(std::move(n));
        return true;
    }
    // Only the innermost open object grows, so pointers to the enclosing ones stay valid.
    Node* place(Node&& n) {
        if (open_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        auto& members = open_.back()->members;
        members.push_back(Member{std::move(key_), std::move(n)});
        return &members.back().value;
    }

    const ReadOptions& options_;
    Node root_;
    std::vector<Node*> open_;
    std::string key_;
    std::string error_;
    std::size_t depth_ = 0;
    std::size_t opaque_ = 0;  // > 0 inside an array or an object beyond the kept depth
};

bool isHex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

unsigned hex4(std::string_view s, std::size_t at) {
    return static_cast<unsigned>(std::stoul(std::string(s.substr(at, 4)), nullptr, 16));
}

// A "\uD800" escape without its other half is valid JSON syntax that stands for no character;
// it reads as U+FFFD, as an invalid byte does. The decoder itself refuses it, so such escapes
// are rewritten inside strings first; a surrogate pair is kept as it is.
std::string replaceLoneSurrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!inString || c != '\\') {
            if (c == '"') inString = !inString;
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == 'u' && isHex4(text, i + 2)) {
            const unsigned unit = hex4(text, i + 2);
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            const bool paired = high && text.substr(i + 6, 2) == "\\u" && isHex4(text, i + 8) &&
                                hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
            if (paired) {
                out.append(text.substr(i, 12));
                i += 12;
            } else if (high || low) {
                out += "\\ufffd";
                i += 6;
            } else {
                out.append(text.substr(i, 6));
                i += 6;
            }
            continue;
        }
        out.append(text.substr(i, 2));  // any other escape, or a stray backslash the decoder refuses
        i += 2;
    }
    return out;
}

}  // namespace

Result<Node> read(std::string_view text, const ReadOptions& options) {
    // The decoder would skip a byte order mark; a JSON text never starts with one, and the
    // browsers, wallets and Go programs that read these files refuse it.
    if (text.starts_with(kByteOrderMark)) return fail("invalid character '\u00EF' looking for beginning of value");
    const std::string valid = replaceLoneSurrogates(utf8::toValid(text));
    TreeBuilder tree(options);
    try {
        if (!Json::sax_parse(valid.begin(), valid.end(), &tree))
            return fail(tree.error().empty() ? std::string("json: parse error") : tree.error());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return std::move(tree.root());
}

std::string_view kindName(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Object: return "object";
        case Node::Kind::Array: return "array";
        case Node::Kind::String: return "string";
        case Node::Kind::Number: return "number";
        case Node::Kind::Boolean: return "bool";
        default: return "null";
    }
}

std::optional<std::size_t> matchName(std::string_view name, std::span<const std::string_view> names, Fold fold) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    const std::string folded = fold(name);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (fold(names[i]) == folded) return i;
    return std::nullopt;
}

}  // namespace tarn::json
