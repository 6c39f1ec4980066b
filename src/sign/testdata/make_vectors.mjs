// Prints the reference values hard-coded in keccak_test.cpp and signature_test.cpp,
// computed with an independent wallet library (ethers).
// Run from tests/wallet, where ethers is installed:
//   cd tests/wallet && node ../../src/sign/testdata/make_vectors.mjs
import { createRequire } from 'node:module';
const require = createRequire(process.cwd() + '/');
const { keccak256, hashMessage, toUtf8Bytes, Wallet, verifyMessage } = require('ethers');

const counting = (n) => Uint8Array.from({ length: n }, (_, i) => i & 0xff);

console.log('// keccak256');
console.log('empty', keccak256(new Uint8Array()));
console.log('abc', keccak256(toUtf8Bytes('abc')));
for (const n of [135, 136, 137, 272]) console.log(`counting(${n})`, keccak256(counting(n)));

console.log('// personal hash');
console.log('""', hashMessage(''));
console.log('"\\u00e9"', hashMessage('\u00e9'));

const keys = [
  '0x0000000000000000000000000000000000000000000000000000000000000001',
  '0x4646464646464646464646464646464646464646464646464646464646464646',
];
const messages = [
  '',
  'hello',
  'TARN Agent Ledger v1\n{"agent":"0x00","seq":1}',
  'AX86U \u5e38\u5f00\u8282\u70b9',
  'x'.repeat(300),
];
console.log('// signatures');
for (const key of keys) {
  const w = new Wallet(key);
  console.log('key', key, 'address', w.address);
  for (const m of messages) {
    const sig = w.signMessageSync(m);
    if (verifyMessage(m, sig) !== w.address) throw new Error('verify mismatch');
    console.log(JSON.stringify(m.length > 40 ? m.slice(0, 10) + '...' : m), sig);
  }
}
