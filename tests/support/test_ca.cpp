/*
 * Builds a throw-away certificate chain by writing a small openssl configuration into a fresh
 * folder and then running the openssl tool step by step through run(). The returned paths point
 * into the ScratchDir given by the caller, so they are usable only as long as that object lives.
 */
#include "support/test_ca.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"

namespace tarn::test {

TestCA makeCA(const ScratchDir& tmp, const std::string& subjectAltName, bool expired) {
    // Numbers the folders ca-0, ca-1 and so on, so several authorities can share one tmp.
    static int made = 0;
    const std::string dir = tmp / ("ca-" + std::to_string(made++));
    std::filesystem::create_directories(dir);
    const auto in = [&](const std::string& name) { return dir + "/" + name; };
    TestCA t{in("ca.pem"), in("cadir"), in("server.pem"), in("server.key")};
    writeFile(in("ext.cnf"), "subjectAltName=" + subjectAltName + "\n");
    // `openssl ca` rather than `x509 -req`: only it sets validity dates in the past.
    writeFile(in("ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = " + in("index.txt") +
                                "\nnew_certs_dir = " + dir + "\nserial = " + in("serial") +
                                "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
    writeFile(in("index.txt"), "");
    writeFile(in("serial"), "01\n");
    std::vector<std::string> sign{"openssl", "ca", "-batch", "-notext", "-config", in("ca.cnf"), "-cert", t.ca,
                                  "-keyfile", in("ca.key"), "-in", in("server.csr"), "-out", t.cert,
                                  "-extfile", in("ext.cnf")};
    // Only the server certificate is put in the past, from 1 January to 1 February 2020; the CA
    // keeps its two days.
    if (expired) sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    else sign.insert(sign.end(), {"-days", "2"});
    // The order matters: signing needs the CA key and the request from the two steps before it,
    // and rehash links only what has already been copied into the folder.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         in("ca.key"), "-out", t.ca, "-days", "2", "-subj", "/CN=tarn test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", t.key, "-out",
         in("server.csr"), "-subj", "/CN=tarn test server"},
        sign,
        {"mkdir", "-p", t.caDir},
        {"cp", t.ca, t.caDir + "/tarn-test-ca.pem"},
        {"openssl", "rehash", t.caDir},
    };
    for (const auto& step : steps) {
        const Outcome o = run(step);
        if (o.status != 0) throw std::runtime_error(step[0] + " " + step[1] + ": " + o.err);
    }
    return t;
}

}  // namespace tarn::test
