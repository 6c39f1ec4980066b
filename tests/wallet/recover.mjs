// Prints the address a mainstream wallet library recovers from a personal-message signature.
// Usage: node recover.mjs MESSAGE SIGNATURE
import { verifyMessage } from "ethers";

const [message, signature] = process.argv.slice(2);
process.stdout.write(verifyMessage(message, signature) + "\n");
