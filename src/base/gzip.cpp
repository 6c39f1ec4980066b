/*
 * Packs and unpacks whole buffers in memory by driving zlib's stream interface. Both directions
 * start from newStream, which installs the wiping allocator, and tie the matching End call to a
 * local object so that each later return releases zlib's state. compress sizes its output up front
 * and needs one deflate call; decompress can't know the size, so it loops, growing the buffer
 * until the stream ends, fails or passes the limit.
 */
#include "base/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarn::gzip {

namespace {

// zlib keeps plain bytes in its window and state: its blocks are wiped before they are freed.
// Each block starts with its size, padded to keep the rest aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// The requested size goes in front of the block because zlib's free callback gets only a pointer.
// Dividing back detects a product that wrapped around; Z_NULL is how zlib learns that memory ran
// out.
voidpf wipingAlloc(voidpf, uInt items, uInt size) {
    const std::size_t n = static_cast<std::size_t>(items) * size;
    if (size != 0 && n / size != items) return Z_NULL;
    auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!block) return Z_NULL;
    std::memcpy(block, &n, sizeof n);
    return block + kHeader;
}

void wipingFree(voidpf, voidpf p) {
    if (!p) return;
    // Steps back from the pointer zlib holds to the one malloc returned, which is what free needs.
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    wipeBytes(p, n);
    std::free(block);
}

constexpr int kGzipOnly = 16 + MAX_WBITS;  // windowBits for a gzip header and trailer, nothing else

// The callbacks have to be in place before deflateInit2 or inflateInit2, which already allocate
// through them.
z_stream newStream() {
    z_stream zs{};
    zs.zalloc = wipingAlloc;
    zs.zfree = wipingFree;
    zs.opaque = Z_NULL;
    return zs;
}

std::string reason(const z_stream& zs, int rc) {
    if (zs.msg) return zs.msg;
    return "zlib error " + std::to_string(rc);
}

}  // namespace

Result<Secret> compress(std::span<const std::uint8_t> bytes) {
    z_stream zs = newStream();
    if (int rc = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipOnly, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        return fail("gzip: " + reason(zs, rc));
    // Declared only after a successful init, so deflateEnd runs just for a stream that was set up.
    struct End {
        z_stream& zs;
        ~End() { deflateEnd(&zs); }
    } end{zs};
    // avail_in is a 32-bit count; a longer input would be cut silently by the cast below.
    if (bytes.size() > UINT32_MAX) return fail("gzip: input too large");
    // deflateBound takes the stream's settings into account, so it has to follow deflateInit2.
    // With that much room a single Z_FINISH call completes the stream, and any result but
    // Z_STREAM_END is an error.
    Secret out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (int rc = deflate(&zs, Z_FINISH); rc != Z_STREAM_END) return fail("gzip: " + reason(zs, rc));
    out.resize(out.size() - zs.avail_out);
    return out;
}

Checked<Secret> decompress(std::span<const std::uint8_t> packed, std::size_t limit) {
    using Kind = Refusal::Kind;
    if (packed.size() < 2 || packed[0] != 0x1f || packed[1] != 0x8b) return refuse(Kind::Malformed, "not gzip");
    // Keeping limit below UINT32_MAX lets limit + 1 fit zlib's 32-bit avail_out.
    if (packed.size() > UINT32_MAX || limit >= UINT32_MAX) return refuse(Kind::TooLarge, "gzip: input too large");
    z_stream zs = newStream();
    if (int rc = inflateInit2(&zs, kGzipOnly); rc != Z_OK) return refuse(Kind::Malformed, "gzip: " + reason(zs, rc));
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    // The output grows as needed up to one byte beyond the limit; every buffer let go is wiped.
    Secret out(std::min(limit + 1, std::max<std::size_t>(4 * packed.size(), 4096)));
    std::size_t produced = 0;
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    const std::string tooLarge = "gzip: unpacks to more than " + std::to_string(limit) + " bytes";
    for (;;) {
        // Set again in each round, because resize may have moved the buffer.
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        // Tested before the full-buffer case, since a stream may end just as it fills the buffer.
        if (rc == Z_STREAM_END) break;
        if (zs.avail_out == 0) {
            if (out.size() > limit) return refuse(Kind::TooLarge, tooLarge);
            // With a limit of 5000 and a small input the buffer goes from 4096 to 5001, not 8192.
            // If those 5001 bytes fill up too, the check above refuses.
            out.resize(std::min(limit + 1, 2 * out.size()));
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR) return refuse(Kind::Malformed, "gzip: cut short");  // no input left
        return refuse(Kind::Malformed, "gzip: " + reason(zs, rc));
    }
    // Needed although the loop checks the limit: a stream of exactly limit + 1 bytes can end in
    // the same call that fills the buffer.
    if (produced > limit) return refuse(Kind::TooLarge, tooLarge);
    if (zs.avail_in != 0) return refuse(Kind::Malformed, "gzip: bytes after the compressed data");
    out.resize(produced);
    return out;
}

}  // namespace tarn::gzip
