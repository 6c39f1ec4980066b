/*
 * Checks what Encrypt writes and which documents Decrypt accepts. bake turns a Recipe into a
 * complete document by deriving the key, encrypting and computing the MAC outside Decrypt, so a
 * case can put one value out of range while the rest still fits together. One table of cases
 * varies the Recipe, and another applies an Edit to the text of a single baked document. Both hand
 * Decrypt's result to expectOutcome, which checks it against a Want.
 */
#include "keystore/keystore.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/hex.hpp"
#include "sign/keccak.hpp"

namespace tarn::keystore {
namespace {

// The key whose address everyone knows: d = 1.
constexpr std::string_view kKeyOne = "0000000000000000000000000000000000000000000000000000000000000001";
// Lower case without "0x", as the document's address member holds it, so a substring of the
// document compares directly.
constexpr std::string_view kAddressOne = "7e5f4552091a69125d5dfcb7b8c2659029395bdf";
// The secp256k1 group order n. Private keys lie in 1 .. n - 1, so the tests below use n - 1, n and
// n + 1.
constexpr std::string_view kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr std::string_view kSomeKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// 64 hex digits, so 32 bytes. The salt and the IV both contain letters; digits alone would come
// out of upperValue unchanged and test nothing.
const std::string kSalt(64, 'a');
const std::string kIV = [] {
    std::string s;
    // Equal bytes let a case drop or add one at the front: "0f0f" replaced by "0f" leaves an IV of
    // 15 bytes.
    for (int i = 0; i < 16; ++i) s += "0f";
    return s;
}();

// Text that is not hex is reported as a failure and gives an empty Secret. ASSERT_TRUE cannot
// stand here, since it needs a function returning void.
Secret hexSecret(std::string_view text) {
    auto s = hex::decodeSecret(text);
    EXPECT_TRUE(s) << text;
    return s ? std::move(*s) : Secret();
}

std::string hexOf(const Secret& s) { return hex::encode(s.bytes()); }

// A document with these parameters that is otherwise sound (the key always derived with
// HMAC-SHA-256, whatever "prf" says), so only Decrypt's own checks can refuse it.
struct Recipe {
    std::string kdf = "scrypt";
    int n = 1024, r = 8, p = 1;       // scrypt
    int c = 1;                        // pbkdf2
    std::string prf = "hmac-sha256";  // pbkdf2; empty leaves it out
    std::optional<int> dklen = 32;    // nullopt leaves it out
    std::string plaintext{kSomeKey};  // hex of the encrypted bytes
    bool derive = true;               // false for parameters nobody should run
};

// The derived bytes are split as the format wants: 0..15 are the AES key and 16..31 go into the
// MAC ahead of the ciphertext.
std::string bake(const Recipe& rc, std::string_view pass) {
    const bool scrypt = rc.kdf == "scrypt" || rc.kdf == "Scrypt";
    // At least 32 bytes are derived even if the document states 0 or 16, because the AES key and
    // the MAC together need that many. A longer output begins with the same 32 bytes, so dklen 64
    // gives the same key and MAC as dklen 32.
    const std::size_t length = std::max(32, rc.dklen.value_or(32));
    const Secret salt = hexSecret(kSalt);
    Secret derived(length);
    if (rc.derive && scrypt) {
        // The limit of 1 GiB replaces OpenSSL's default of 32 MiB, which n 32768 with r 8 would
        // exceed: the table alone takes 128 * 32768 * 8 bytes, exactly 32 MiB, before any working
        // buffers. For parameters scrypt itself rejects, such as n 3 or r 0, the call fails and
        // the document is built from the buffer as it stands.
        EVP_PBE_scrypt(pass.data(), pass.size(), salt.data(), salt.size(), rc.n, rc.r, rc.p, 1u << 30, derived.data(),
                       length);
    } else if (rc.derive) {
        PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()),
                          rc.c, EVP_sha256(), static_cast<int>(length),
                          derived.data());
    }
    const Secret plain = hexSecret(rc.plaintext);
    const Secret iv = hexSecret(kIV);
    auto cipherText = aesCTR({derived.data(), 16}, iv.bytes(), plain.bytes());
    EXPECT_TRUE(cipherText);
    // The MAC covers the encrypted bytes and not their hex text, so a document with its hex in
    // capitals still matches.
    const sign::Digest mac = sign::Keccak256({derived.view().substr(16, 16), cipherText->view()});

    std::string params;
    // The comma belongs to dklen, so leaving the member out still gives valid JSON.
    if (rc.dklen) params += "\"dklen\":" + std::to_string(*rc.dklen) + ",";
    if (scrypt) {
        params += "\"n\":" + std::to_string(rc.n) + ",\"p\":" + std::to_string(rc.p) + ",\"r\":" + std::to_string(rc.r);
    } else {
        params += "\"c\":" + std::to_string(rc.c);
        if (!rc.prf.empty()) params += ",\"prf\":\"" + rc.prf + "\"";
    }
    // DocumentShapes searches for pieces of this text, such as {"crypto" and ,"version":3, so the
    // member order and the lack of white space matter. After a change of layout those edits no
    // longer find their place.
    return R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":")" + kIV + R"("},"ciphertext":")" +
           hexOf(*cipherText) + R"(","kdf":")" + rc.kdf + R"(","kdfparams":{)" + params + R"(,"salt":")" + kSalt +
           R"("},"mac":")" + hex::encode(mac) + R"("},"version":3})";
}

// Key means the document unlocks and gives back the plaintext. Unlock and Heavy are refusals, told
// apart by the error text alone; a wrong passphrase and a malformed document share the Unlock
// text.
enum class Want { Key, Unlock, Heavy };

// A failed ASSERT leaves this function only, so a caller's loop goes on with its next case. The
// plaintext is compared for Want::Key alone; callers expecting a refusal may pass an empty one.
void expectOutcome(const Result<sign::PrivateKey>& got, Want want, std::string_view plaintext) {
    switch (want) {
        case Want::Key:
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(hexOf(got->bytes), plaintext);
            break;
        case Want::Unlock:
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, kUnlockFailed);
            break;
        case Want::Heavy:
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, kTooHeavy);
            break;
    }
}

TEST(Encrypt, WritesTheCompactDocumentByteForByte) {
    // Raw strings joined into one pattern. It fixes the member order and the scrypt parameters,
    // and leaves open just the hex digits of the address, IV, ciphertext, salt, MAC and id.
    const std::regex shape(
        R"(\{"address":"[0-9a-f]{40}","crypto":\{"cipher":"aes-128-ctr","cipherparams":\{"iv":"[0-9a-f]{32}"\},)"
        R"("ciphertext":"[0-9a-f]{64}","kdf":"scrypt","kdfparams":\{"dklen":32,"n":4096,"p":6,"r":8,)"
        R"("salt":"[0-9a-f]{64}"\},"mac":"[0-9a-f]{64}"\},)"
        R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","version":3\})");
    const Secret key = hexSecret(kKeyOne);
    auto a = Encrypt(key, "pass");
    auto b = Encrypt(key, "pass");
    ASSERT_TRUE(a && b);
    for (const std::string& doc : {*a, *b}) {
        // Those open parts have fixed widths, so the length is the same for any key.
        EXPECT_EQ(doc.size(), 489u);
        EXPECT_TRUE(std::regex_match(doc, shape)) << doc;
        // The opening {"address":" is 12 characters long and the address takes the next 40.
        EXPECT_EQ(doc.substr(12, 40), kAddressOne);
        auto back = Decrypt(doc, "pass");
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(hexOf(back->bytes), kKeyOne);
        // The passphrase counts byte for byte: a trailing newline is not trimmed.
        expectOutcome(Decrypt(doc, "pass\n"), Want::Unlock, "");
    }
    // Fresh salt, IV, ciphertext, MAC and id every time; the same address.
    for (const char* member : {R"("iv":")", R"("ciphertext":")", R"("salt":")", R"("mac":")", R"("id":")"}) {
        // Takes 40 characters from the member name on, so it compares the start of the value: for
        // the salt, 8 characters of name and punctuation and then 32 digits.
        const auto at = [&](const std::string& d) { return d.substr(d.find(member), 40); };
        EXPECT_NE(at(*a), at(*b)) << member;
    }
    // 12 + 40 = 52 characters reach to the end of the address.
    EXPECT_EQ(a->substr(0, 52), b->substr(0, 52));
}

TEST(Encrypt, TakesExactly32BytesOfAnyValue) {
    for (std::size_t n : {0u, 31u, 33u}) {
        auto doc = Encrypt(Secret(n), "pass");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().text, kKeyLength);
    }
    // n + 1 is stored as given and named by the address of 1; reading it back is refused.
    Secret overOrder = hexSecret(kOrderHex);
    // The last byte of n is 0x41, so this makes it 0x42 without a carry. Reduced modulo n the
    // scalar is 1, hence the address of key 1.
    overOrder[31] += 1;
    auto doc = Encrypt(overOrder, "pass");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->substr(12, 40), kAddressOne);
    expectOutcome(Decrypt(*doc, "pass"), Want::Unlock, "");
}

TEST(Encrypt, IdsAreVersion4UUIDs) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<char> variants;
    for (int i = 0; i < 64; ++i) {
        auto id = uuid4();
        ASSERT_TRUE(id);
        ASSERT_TRUE(std::regex_match(*id, shape)) << *id;
        // Index 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1). Its top two
        // bits are fixed, leaving 8, 9, a or b. With the other two bits random, 64 equal digits in
        // a row have a chance of 4^-63.
        variants.insert((*id)[19]);
    }
    EXPECT_GT(variants.size(), 1u);  // the variant bits keep the rest of the byte random
}

TEST(Decrypt, ParametersAndPlaintextsOtherWalletsMightWrite) {
    std::string order{kOrderHex}, belowOrder{kOrderHex};
    // n ends in 41, so changing the last digit to 0 gives n - 1, the largest valid key.
    belowOrder.back() = '0';
    struct Case {
        const char* name;
        Recipe recipe;
        Want want;
    };
    const auto scrypt = [](int n, int r, int p) {
        Recipe rc;
        rc.n = n, rc.r = r, rc.p = p;
        // Derives only when the table takes at most 64 MiB, so rows meant to be refused for their
        // cost do not cost the test that memory. Starting from a 64-bit 128 matters: for n
        // 33554432 and r 1 the product is 2^32, too large for an int.
        rc.derive = std::uint64_t{128} * n * r <= (64u << 20);
        return rc;
    };
    const auto pbkdf2 = [](int c, std::string prf = "hmac-sha256") {
        Recipe rc;
        rc.kdf = "pbkdf2", rc.c = c, rc.prf = std::move(prf);
        return rc;
    };
    const auto with = [](Recipe rc, auto change) {
        change(rc);
        return rc;
    };
    // Several rows sit on both sides of a limit: dklen 128 and 129, p 16 and 17, c 1000000 and
    // 1000001. Past the limit scrypt rows expect Heavy, but pbkdf2 rows expect Unlock. For n 2 and
    // r 65536 the table is just 16 MiB; two more blocks of 8 MiB and the 8 MiB input buffer make
    // up the 40, so a bound on 128 * n * r alone would miss it.
    const Case cases[] = {
        {"light scrypt", Recipe{}, Want::Key},
        {"dklen left out", with(Recipe{}, [](Recipe& r) { r.dklen.reset(); }), Want::Key},
        {"dklen 0", with(Recipe{}, [](Recipe& r) { r.dklen = 0; }), Want::Key},
        {"dklen 16", with(Recipe{}, [](Recipe& r) { r.dklen = 16; }), Want::Unlock},
        {"dklen 64, MAC over bytes 16..31", with(Recipe{}, [](Recipe& r) { r.dklen = 64; }), Want::Key},
        {"dklen 128", with(Recipe{}, [](Recipe& r) { r.dklen = 128; }), Want::Key},
        {"dklen 129", with(Recipe{}, [](Recipe& r) { r.dklen = 129; }), Want::Heavy},
        {"n 32768 r 8: exactly 32 MiB", scrypt(32768, 8, 1), Want::Key},
        {"n 262144 r 8: 256 MiB", scrypt(262144, 8, 1), Want::Heavy},
        {"n 33554432 r 1", scrypt(33554432, 1, 1), Want::Heavy},
        {"n 2 r 65536: scrypt would allocate 40 MiB", scrypt(2, 65536, 1), Want::Heavy},
        {"p 16", scrypt(1024, 8, 16), Want::Key},
        {"p 17", scrypt(1024, 8, 17), Want::Heavy},
        {"n 3", scrypt(3, 8, 1), Want::Unlock},
        {"n 1", scrypt(1, 8, 1), Want::Unlock},
        {"r 0", scrypt(1024, 0, 1), Want::Unlock},
        {"p 0", scrypt(1024, 8, 0), Want::Unlock},
        {"kdf name in another case", with(Recipe{}, [](Recipe& r) { r.kdf = "Scrypt"; }), Want::Unlock},
        {"pbkdf2", pbkdf2(1), Want::Key},
        {"pbkdf2 without prf", pbkdf2(1, ""), Want::Key},
        {"pbkdf2 hmac-sha512", pbkdf2(1, "hmac-sha512"), Want::Unlock},
        {"pbkdf2 c 1000000", pbkdf2(1'000'000), Want::Key},
        {"pbkdf2 c 1000001", pbkdf2(1'000'001), Want::Unlock},
        {"pbkdf2 c 0", pbkdf2(0), Want::Unlock},
        {"pbkdf2 dklen 129", with(pbkdf2(1), [](Recipe& r) { r.dklen = 129; }), Want::Unlock},
        {"31-byte plaintext", with(Recipe{}, [](Recipe& r) { r.plaintext.resize(62); }), Want::Unlock},
        {"33-byte plaintext", with(Recipe{}, [](Recipe& r) { r.plaintext += "01"; }), Want::Unlock},
        {"plaintext n", with(Recipe{}, [&](Recipe& r) { r.plaintext = order; }), Want::Unlock},
        {"plaintext n - 1", with(Recipe{}, [&](Recipe& r) { r.plaintext = belowOrder; }), Want::Key},
        {"plaintext all ones", with(Recipe{}, [](Recipe& r) { r.plaintext = std::string(64, 'f'); }), Want::Unlock},
        {"plaintext zero", with(Recipe{}, [](Recipe& r) { r.plaintext = std::string(64, '0'); }), Want::Unlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(Decrypt(bake(c.recipe, "pass"), "pass"), c.want, c.recipe.plaintext);
    }
}

using Edit = std::function<void(std::string&)>;

// Changes the first occurrence only. A pattern that is not found fails the test, since the
// unedited document would otherwise pass for the edited one. The strings are captured by copy
// because the Edit outlives this call.
Edit replace(std::string from, std::string to) {
    return [=](std::string& doc) {
        const auto at = doc.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        doc.replace(at, from.size(), to);
    };
}

Edit upperValue(std::string member) {
    return [=](std::string& doc) {
        // Skips the member name, its two quotes, the colon and the opening quote: for iv, 2 + 4 =
        // 6 characters. The member must be present with a string value that holds no escaped
        // quote.
        const auto start = doc.find("\"" + member + "\":\"") + member.size() + 4;
        for (auto i = start; doc[i] != '"'; ++i) doc[i] = static_cast<char>(std::toupper(doc[i]));
    };
}

// Applies a and then b, so b searches the text a has left. Nested calls combine more than two
// edits.
Edit both(Edit a, Edit b) {
    return [=](std::string& doc) {
        a(doc);
        b(doc);
    };
}

TEST(Decrypt, DocumentShapes) {
    // Must equal what bake writes for the default Recipe, character for character, for the rows
    // that remove or replace the whole member.
    const std::string params = R"("kdfparams":{"dklen":32,"n":1024,"p":1,"r":8,"salt":")" + kSalt + R"("},)";
    struct Case {
        const char* name;
        Edit edit;
        Want want;
        const char* pass = "pass";
    };
    const Case cases[] = {
        {"as written", [](std::string&) {}, Want::Key},
        {"white space around", [](std::string& d) { d = " \n\t" + d + "\r\n "; }, Want::Key},
        {"upper-case hex",
         both(both(upperValue("iv"), upperValue("ciphertext")), both(upperValue("salt"), upperValue("mac"))),
         Want::Key},
        {"member names in other cases",
         both(both(replace(R"("ciphertext")", R"("CipherText")"), replace(R"("kdfparams")", R"("KDFParams")")),
              both(replace(R"("iv")", R"("IV")"), replace(R"("version")", R"("VERSION")"))),
         Want::Key},
        {"kelvin sign for the K of kdf", replace(R"("kdf":)", R"("\u212adf":)"), Want::Key},
        {"crypto in capitals", replace(R"("crypto")", R"("CRYPTO")"), Want::Key},
        {"crypto named Crypto, as ethers writes it", replace(R"("crypto")", R"("Crypto")"), Want::Key},
        {"crypto null, Crypto sound", replace(R"({"crypto":)", R"({"crypto":null,"Crypto":)"), Want::Key},
        {"crypto wins over Crypto", replace(R"(,"version")", R"(,"Crypto":{"cipher":"none"},"version")"), Want::Key},
        {"crypto damaged, Crypto sound", replace(R"({"crypto":)", R"({"crypto":{"cipher":"aes-128-ctr"},"Crypto":)"),
         Want::Unlock},
        {"Crypto beside crypto is still typed", replace(R"(,"version")", R"(,"Crypto":5,"version")"), Want::Unlock},
        {"address and id of something else",
         replace(R"({"crypto")", R"({"address":"0000000000000000000000000000000000000000","id":"x","crypto")"),
         Want::Key},
        {"unknown members", replace(R"(,"version")", R"(,"x-ethers":{"a":[1,{"b":[2]}]},"version")"), Want::Key},
        {"invalid UTF-8 in an ignored string", replace(R"({"crypto")", "{\"id\":\"\xff\",\"crypto\""), Want::Key},
        {"a lone surrogate escape in an ignored string", replace(R"({"crypto")", R"({"id":"\ud800","crypto")"),
         Want::Key},
        {"the last of duplicate members counts", replace(R"({"crypto")", R"({"version":1,"crypto")"), Want::Key},
        {"version 1", replace(R"("version":3)", R"("version":1)"), Want::Unlock},
        {"version as a string", replace(R"("version":3)", R"("version":"3")"), Want::Unlock},
        {"version 3.0", replace(R"("version":3)", R"("version":3.0)"), Want::Unlock},
        {"version 3e0", replace(R"("version":3)", R"("version":3e0)"), Want::Unlock},
        {"version null", replace(R"("version":3)", R"("version":null)"), Want::Unlock},
        {"version left out", replace(R"(,"version":3)", ""), Want::Unlock},
        {"cipher in capitals", replace("aes-128-ctr", "AES-128-CTR"), Want::Unlock},
        {"iv of 15 bytes", replace(R"("iv":"0f0f)", R"("iv":"0f)"), Want::Unlock},
        {"iv of 17 bytes", replace(R"("iv":"0f)", R"("iv":"0f0f)"), Want::Unlock},
        {"odd-length ciphertext", replace(R"("ciphertext":")", R"("ciphertext":"0)"), Want::Unlock},
        {"mac of 31 bytes", [](std::string& d) { d.erase(d.find(R"("mac":")") + 7, 2); }, Want::Unlock},
        {"mac of 33 bytes", replace(R"("mac":")", R"("mac":"00)"), Want::Unlock},
        {"salt with 0x", replace(R"("salt":")", R"("salt":"0x)"), Want::Unlock},
        {"kdfparams left out", replace(params, ""), Want::Unlock},
        {"kdfparams null", replace(params, R"("kdfparams":null,)"), Want::Unlock},
        {"kdfparams a string", replace(params, R"("kdfparams":"n=1024",)"), Want::Unlock},
        {"n 1024.0", replace(R"("n":1024)", R"("n":1024.0)"), Want::Unlock},
        {"n as a string", replace(R"("n":1024)", R"("n":"1024")"), Want::Unlock},
        {"n 2^31 does not decode", replace(R"("n":1024)", R"("n":2147483648)"), Want::Unlock},
        {"too heavy also with a wrong passphrase", replace(R"("n":1024)", R"("n":262144)"), Want::Heavy, "wrong"},
        {"too heavy also with a mac that is not hex",
         both(replace(R"("n":1024)", R"("n":262144)"), replace(R"("mac":")", R"("mac":"zz)")), Want::Heavy},
        {"trailing text", [](std::string& d) { d += "x"; }, Want::Unlock},
        {"two documents", [](std::string& d) { d += d; }, Want::Unlock},
        {"byte order mark", [](std::string& d) { d = "\xEF\xBB\xBF" + d; }, Want::Unlock},
        {"inside an array", [](std::string& d) { d = "[" + d + "]"; }, Want::Unlock},
        {"wrong passphrase: a trailing newline", [](std::string&) {}, Want::Unlock, "pass\n"},
    };
    // Baked once, so scrypt runs once for the document; each case edits its own copy and no edit
    // carries over to the next.
    const std::string base = bake(Recipe{}, "pass");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = base;
        c.edit(doc);
        expectOutcome(Decrypt(doc, c.pass), c.want, kSomeKey);
    }
}

TEST(Decrypt, RefusesDeepNestingWithoutCrashing) {
    std::string doc = bake(Recipe{}, "pass");
    // The brackets balance and an unknown member is otherwise ignored, so the depth alone causes
    // the refusal: 100000 levels against the 10000 that readDocument allows.
    doc.insert(doc.find(R"(,"version")"), R"(,"deep":)" + std::string(100000, '[') + std::string(100000, ']'));
    expectOutcome(Decrypt(doc, "pass"), Want::Unlock, "");
}

}  // namespace
}  // namespace tarn::keystore
