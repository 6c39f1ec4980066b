/* The reference for the unlock cost: one scrypt with the keystore's parameters, nothing else.
 * Linked with the same libcrypto as tarn-ledger, so the difference between the two is what the
 * agent adds around the key derivation (process start, file reads, JSON, address).
 * usage: scrypt_bare PASSPHRASE SALT_HEX N R P */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fputs("usage: scrypt_bare PASSPHRASE SALT_HEX N R P\n", stderr);
        return 2;
    }
    const char* pass = argv[1];
    const char* hex = argv[2];
    size_t hexlen = strlen(hex);
    unsigned char salt[256];
    if (hexlen % 2 != 0 || hexlen / 2 > sizeof salt) return 2;
    size_t n = hexlen / 2;
    for (size_t i = 0; i < n; i++) {
        int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 2;
        salt[i] = (unsigned char)(hi << 4 | lo);
    }
    uint64_t N = strtoull(argv[3], 0, 10), r = strtoull(argv[4], 0, 10), p = strtoull(argv[5], 0, 10);
    unsigned char out[32];
    /* The same ceiling the agent passes (33 MiB); it only bounds, it costs nothing. */
    if (!EVP_PBE_scrypt(pass, strlen(pass), salt, n, N, r, p, 33u << 20, out, sizeof out)) return 1;
    /* One byte of the result, so the derivation cannot be skipped. */
    printf("%02x\n", out[0]);
    return 0;
}
