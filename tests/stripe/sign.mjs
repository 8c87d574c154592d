// Prints the Stripe-Signature header that Stripe's official library generates for a payload
// (read from the file named first) and a signing secret (second), at a Unix time (third,
// optional; now when absent). Used by the backend's webhook tests.
import { readFileSync } from "node:fs";
import Stripe from "stripe";

const [payloadFile, secret, timestamp] = process.argv.slice(2);
if (!payloadFile || !secret) {
  console.error("usage: node sign.mjs PAYLOAD_FILE SECRET [UNIX_TIME]");
  process.exit(2);
}
const stripe = new Stripe("sk_test_unused");
const payload = readFileSync(payloadFile, "utf8");
const header = stripe.webhooks.generateTestHeaderString({
  payload,
  secret,
  ...(timestamp ? { timestamp: Number(timestamp) } : {}),
});
// The library's own verifier must accept a current header, or it is useless as a reference.
if (!timestamp) stripe.webhooks.constructEvent(payload, header, secret);
process.stdout.write(header);
