#include "keystore/read_model.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tarn::keystore {

namespace {

// Nesting deeper than this is refused, as common JSON decoders do.
constexpr std::size_t kMaxDepth = 10000;

struct Member;

// A parsed JSON value with object members kept in document order, duplicates included, so
// that later members overwrite earlier ones exactly as they appear. Array elements are never
// looked at and are not kept.
struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Int32, OtherNumber, String, Array, Object };
    Kind kind = Kind::Null;
    std::int32_t integer = 0;
    std::string text;
    std::vector<Member> members;
};

struct Member {
    std::string name;
    Node value;
};

Node node(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
}

class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return scalar(Node{}); }
    bool boolean(bool) { return scalar(node(Node::Kind::Boolean)); }
    bool number_integer(json::number_integer_t v) {
        return scalar(v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()
                          ? int32(static_cast<std::int32_t>(v))
                          : node(Node::Kind::OtherNumber));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar(v <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int32_t>::max())
                          ? int32(static_cast<std::int32_t>(v))
                          : node(Node::Kind::OtherNumber));
    }
    bool number_float(json::number_float_t, const std::string&) { return scalar(node(Node::Kind::OtherNumber)); }
    bool string(std::string& s) {
        Node n = node(Node::Kind::String);
        n.text = std::move(s);
        return scalar(std::move(n));
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (++depth_ > kMaxDepth) return false;
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        open_.push_back(place(node(Node::Kind::Object)));
        return true;
    }
    bool key(std::string& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool end_object() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (++depth_ > kMaxDepth) return false;
        if (skipping_ == 0) place(node(Node::Kind::Array));
        ++skipping_;
        return true;
    }
    bool end_array() {
        --depth_;
        --skipping_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    Node& root() { return root_; }

private:
    static Node int32(std::int32_t v) {
        Node n = node(Node::Kind::Int32);
        n.integer = v;
        return n;
    }
    bool scalar(Node&& n) {
        if (skipping_ == 0) place(std::move(n));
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

    Node root_;
    std::vector<Node*> open_;
    std::string key_;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0;  // > 0 inside an array
};

// Member names compared without regard to case, Unicode letters that fold onto ASCII ones
// (KELVIN SIGN, LONG S, dotted and dotless I) included.
std::string foldName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(name, i);
        switch (d.cp) {
            case 0x212A: out += 'K'; break;
            case 0x017F: out += 'S'; break;
            case 0x0130: case 0x0131: out += 'I'; break;
            default: out.append(name.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

template <std::size_t N>
using Model = std::array<std::string_view, N>;

// The model member a document member fills: the exact name, else the first case-insensitive match.
template <std::size_t N>
std::optional<std::size_t> match(std::string_view name, const Model<N>& model) {
    for (std::size_t i = 0; i < N; ++i)
        if (model[i] == name) return i;
    const std::string folded = foldName(name);
    for (std::size_t i = 0; i < N; ++i)
        if (foldName(model[i]) == folded) return i;
    return std::nullopt;
}

// null leaves a member as it is; any other JSON type than the member's is an error.
bool readInt(const Node& n, std::int32_t& out) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Int32) return false;
    out = n.integer;
    return true;
}

bool readString(const Node& n, std::string& out) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::String) return false;
    out = n.text;
    return true;
}

template <std::size_t N, class OnMember>
bool readObject(const Node& n, const Model<N>& model, OnMember onMember) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Object) return false;
    for (const Member& m : n.members)
        if (const auto i = match(m.name, model); i && !onMember(*i, m.value)) return false;
    return true;
}

constexpr Model<7> kParamsModel{"dklen", "n", "p", "r", "salt", "c", "prf"};

std::optional<KDFParams> readParams(const Node& n) {
    KDFParams p;
    const bool ok = readObject(n, kParamsModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0: return readInt(v, p.dklen);
            case 1: return readInt(v, p.n);
            case 2: return readInt(v, p.p);
            case 3: return readInt(v, p.r);
            case 4: return readString(v, p.salt);
            case 5: return readInt(v, p.c);
            default: return readString(v, p.prf);
        }
    });
    if (!ok) return std::nullopt;
    return p;
}

constexpr Model<6> kCryptoModel{"cipher", "ciphertext", "cipherparams", "kdf", "kdfparams", "mac"};
constexpr Model<1> kCipherParamsModel{"iv"};
constexpr Model<1> kCryptoCapModel{"kdf"};

bool readCrypto(const Node& n, CryptoJSON& c) {
    return readObject(n, kCryptoModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0: return readString(v, c.cipher);
            case 1: return readString(v, c.cipherText);
            case 2:
                return readObject(v, kCipherParamsModel,
                                  [&](std::size_t, const Node& iv) { return readString(iv, c.iv); });
            case 3: return readString(v, c.kdf);
            case 4:
                // Held as it stands and decoded only when unlocking gets to it: the last one counts.
                c.kdfParams = readParams(v);
                return true;
            default: return readString(v, c.mac);
        }
    });
}

constexpr Model<3> kDocumentModel{"crypto", "Crypto", "version"};

}  // namespace

std::optional<Document> readDocument(std::string_view text) {
    // A byte order mark is not white space; the parser would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Invalid UTF-8 inside strings reads as U+FFFD; outside strings it stays a syntax error.
    const std::string valid = utf8::isValid(text) ? std::string() : utf8::toValid(text);
    const std::string_view input = valid.empty() ? text : std::string_view(valid);

    TreeBuilder tree;
    try {
        if (!nlohmann::json::sax_parse(input.begin(), input.end(), &tree)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }

    Document doc;
    bool haveCrypto = false;
    std::vector<const Node*> capitalCrypto;
    const bool ok = readObject(tree.root(), kDocumentModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0:
                haveCrypto = haveCrypto || v.kind != Node::Kind::Null;
                return readCrypto(v, doc.crypto);
            case 1:
                capitalCrypto.push_back(&v);
                return true;
            default: return readInt(v, doc.version);
        }
    });
    if (!ok) return std::nullopt;
    for (const Node* n : capitalCrypto) {
        std::string unused;
        const bool read = haveCrypto ? readObject(*n, kCryptoCapModel,
                                                  [&](std::size_t, const Node& v) { return readString(v, unused); })
                                     : readCrypto(*n, doc.crypto);
        if (!read) return std::nullopt;
    }
    return doc;
}

}  // namespace tarn::keystore
