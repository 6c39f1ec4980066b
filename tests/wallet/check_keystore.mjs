// Decrypts a version-3 keystore with ethers and prints the address inside it.
//   node tests/wallet/check_keystore.mjs FILE PASSPHRASE
import { readFileSync } from "node:fs";
import { decryptKeystoreJsonSync } from "ethers";

const [file, passphrase] = process.argv.slice(2);
if (file === undefined || passphrase === undefined) {
    console.error("usage: check_keystore.mjs FILE PASSPHRASE");
    process.exit(2);
}
try {
    console.log(decryptKeystoreJsonSync(readFileSync(file, "utf8"), passphrase).address);
} catch (e) {
    console.error(e.shortMessage ?? e.message);
    process.exit(1);
}
