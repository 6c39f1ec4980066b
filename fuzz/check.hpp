#pragma once
// What the fuzz targets share: a property check that stops the run with a readable message (the
// fuzzer then keeps the input that broke it), and a scratch directory for targets that go
// through files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace tarn::fuzz {

[[noreturn]] inline void violated(const char* property, std::string_view detail, const char* file, int line) {
    std::fprintf(stderr, "\n==== property violated (%s:%d): %s\n", file, line, property);
    if (!detail.empty()) std::fprintf(stderr, "     %s\n", quoteLiteral(detail).c_str());
    std::fflush(stderr);
    std::abort();
}

// FUZZ_CHECK(condition, detail): detail is any text that helps to read the failure (shown quoted).
#define FUZZ_CHECK(cond, detail)                                                         \
    do {                                                                                 \
        if (!(cond)) ::tarn::fuzz::violated(#cond, (detail), __FILE__, __LINE__);        \
    } while (0)

// A fresh directory under $TMPDIR (or /tmp) for this process, removed when it exits normally.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const std::string removeAtExit = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removeAtExit, ec);
        });
        return tmpl;
    }();
    return dir;
}

// A sub-directory of the scratch directory, created on first use.
inline std::string scratchSub(std::string_view name) {
    std::string path = scratchDir() + "/" + std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return path;
}

// Plain write of a whole file: the target prepares inputs; the product's own writer is under test.
inline void writeInput(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

}  // namespace tarn::fuzz
