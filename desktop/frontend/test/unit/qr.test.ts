import { test } from "node:test";
import assert from "node:assert/strict";
import { encodeQr, QR_CAPACITY } from "../../src/ui/qr";

test("the QR code holds the text as UTF-8 in the smallest version at level M", () => {
  // 14 bytes fit version 1 (21 modules); 14 Cyrillic letters are 28 bytes: version 3.
  assert.equal(encodeQr("a".repeat(14)).size, 21);
  assert.equal(encodeQr("ж".repeat(14)).size, 29);
  assert.equal(encodeQr("x".repeat(QR_CAPACITY)).size, 177);
  assert.throws(() => encodeQr("x".repeat(QR_CAPACITY + 1)), new RegExp(String(QR_CAPACITY)));
});
