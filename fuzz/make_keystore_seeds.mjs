// Writes the seed documents of the keystore fuzz targets (fuzz/corpus/keystore_decrypt/): version-3
// documents under the targets' fixed passphrase with key derivations cheap enough for fuzzing,
// in the layouts other wallets write, plus the edge cases unlocking must refuse. Built with
// node's crypto and the wallet library's Keccak, not with the agent's code; fixed salts and IVs,
// so the output is the same on every run:
//   node fuzz/make_keystore_seeds.mjs
import { createCipheriv, pbkdf2Sync, scryptSync } from "node:crypto";
import { createRequire } from "node:module";
import { mkdirSync, writeFileSync } from "node:fs";

const require = createRequire(new URL("../tests/wallet/", import.meta.url));
const { keccak256, toUtf8Bytes, getBytes, hexlify, concat } = require("ethers");

const passphrase = "fuzz passphrase \u2713"; // keystore_decrypt.cpp's kPassphrase
const out = new URL("./corpus/keystore_decrypt/", import.meta.url);
mkdirSync(out, { recursive: true });

const bytes = (label, n) => getBytes(keccak256(toUtf8Bytes(label))).slice(0, n);
const hex = (b) => hexlify(b).slice(2);

// kdf: { kind: "scrypt", n, r, p } or { kind: "pbkdf2", c, prf }; names: member-name spellings.
function document(label, key, kdf, { dklen = 32, names = {}, tamperMac = false } = {}) {
    const salt = bytes(`${label} salt`, 32);
    const iv = bytes(`${label} iv`, 16);
    const pass = Buffer.from(passphrase, "utf8");
    const derived =
        kdf.kind === "scrypt"
            ? scryptSync(pass, salt, dklen, { N: kdf.n, r: kdf.r, p: kdf.p })
            : pbkdf2Sync(pass, salt, kdf.c, dklen, "sha256");
    const cipher = createCipheriv("aes-128-ctr", derived.subarray(0, 16), iv);
    const ciphertext = Buffer.concat([cipher.update(key), cipher.final()]);
    let mac = keccak256(concat([derived.subarray(16, 32), ciphertext])).slice(2);
    if (tamperMac) mac = (mac[0] === "0" ? "1" : "0") + mac.slice(1);
    const n = (name) => names[name] ?? name;
    const params =
        kdf.kind === "scrypt"
            ? { [n("dklen")]: dklen, [n("n")]: kdf.n, [n("p")]: kdf.p, [n("r")]: kdf.r, [n("salt")]: hex(salt) }
            : { [n("c")]: kdf.c, [n("dklen")]: dklen, ...(kdf.prf ? { [n("prf")]: kdf.prf } : {}), [n("salt")]: hex(salt) };
    const crypto = {
        [n("cipher")]: "aes-128-ctr",
        [n("cipherparams")]: { [n("iv")]: hex(iv) },
        [n("ciphertext")]: hex(ciphertext),
        [n("kdf")]: kdf.kind,
        [n("kdfparams")]: params,
        [n("mac")]: mac,
    };
    return JSON.stringify({ address: "", [n("crypto")]: crypto, id: "00000000-0000-4000-8000-000000000000", [n("version")]: 3 });
}

const key = (label) => bytes(label, 32);
const order = getBytes("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
const seeds = {
    "scrypt_n2": document("one", key("one"), { kind: "scrypt", n: 2, r: 1, p: 1 }),
    "scrypt_n16_r2_ethers_Crypto": document("two", key("two"), { kind: "scrypt", n: 16, r: 2, p: 1 }, { names: { crypto: "Crypto" } }),
    "scrypt_n4_p2_mixed_case": document("three", key("three"), { kind: "scrypt", n: 4, r: 1, p: 2 },
        { names: { kdfparams: "KDFParams", ciphertext: "CipherText", mac: "MAC", version: "Version" } }),
    "scrypt_dklen64": document("four", key("four"), { kind: "scrypt", n: 8, r: 1, p: 1 }, { dklen: 64 }),
    "pbkdf2_c1": document("five", key("five"), { kind: "pbkdf2", c: 1, prf: "hmac-sha256" }),
    "pbkdf2_c7_no_prf": document("six", key("six"), { kind: "pbkdf2", c: 7 }),
    "refused_key_is_group_order": document("seven", order, { kind: "scrypt", n: 2, r: 1, p: 1 }),
    "refused_key_is_zero": document("eight", new Uint8Array(32), { kind: "pbkdf2", c: 1 }),
    "refused_key_of_16_bytes": document("nine", key("nine").slice(0, 16), { kind: "scrypt", n: 2, r: 1, p: 1 }),
    "refused_wrong_mac": document("ten", key("ten"), { kind: "scrypt", n: 2, r: 1, p: 1 }, { tamperMac: true }),
};
for (const [name, text] of Object.entries(seeds)) writeFileSync(new URL(`${name}.json`, out), text);
console.log(`${Object.keys(seeds).length} seeds in ${out.pathname}`);
