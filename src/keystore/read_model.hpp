#pragma once
// The members of a version-3 document that unlocking looks at, decoded the way other wallets'
// documents need: exact member names first, then names in any letter case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::keystore {

struct KDFParams {
    std::int32_t dklen = 0;
    std::int32_t n = 0;
    std::int32_t p = 0;
    std::int32_t r = 0;
    std::string salt;
    std::int32_t c = 0;
    std::string prf;
};

struct CryptoJSON {
    std::string cipher;
    std::string cipherText;
    std::string iv;
    std::string kdf;
    // Empty when "kdfparams" is missing or is neither an object of the right member types nor null.
    std::optional<KDFParams> kdfParams;
    std::string mac;
};

struct Document {
    CryptoJSON crypto;
    std::int32_t version = 0;
};

// Empty when the text is not exactly one JSON value or a member has the wrong JSON type.
// When no "crypto" object is present, an object named exactly "Crypto" (as ethers.js writes
// it) stands in for it.
std::optional<Document> readDocument(std::string_view text);

}  // namespace tarn::keystore
