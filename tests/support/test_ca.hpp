#pragma once
// A throw-away certificate authority for tests that speak TLS to the development ledger.
#include <string>

#include "support/scratch_dir.hpp"

namespace tarn::test {

struct TestCA {
    std::string ca;      // the CA certificate (PEM), for SSL_CERT_FILE
    std::string caDir;   // a directory holding it, hashed as `openssl rehash` leaves it, for SSL_CERT_DIR
    std::string cert;    // the server certificate signed by the CA
    std::string key;     // its private key
};

// Made with openssl in a fresh folder of tmp: a CA and a server certificate for subjectAltName
// ("IP:127.0.0.1", "DNS:ledger.tarn.network"), valid for two days from now, or, when expired,
// only during January 2020. Throws when openssl fails.
TestCA makeCA(const ScratchDir& tmp, const std::string& subjectAltName = "IP:127.0.0.1", bool expired = false);

}  // namespace tarn::test
