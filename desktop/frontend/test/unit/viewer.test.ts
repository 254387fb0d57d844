import { test } from "node:test";
import assert from "node:assert/strict";
import { clampPan, fileKind, fitScale, swipePage, unsupportedFormat, zoomAt } from "../../src/viewer/geometry";

test("a 12000x9000 photograph fits a small stage below 0.1; tiny stages stop at 0.005", () => {
  const s = fitScale(12000, 9000, 824, 624);
  assert.ok(s < 0.1 && s > 0.005, String(s));
  assert.equal(fitScale(12000, 9000, 30, 30), 0.005);
  assert.equal(fitScale(100, 100, 800, 600), 1);
});

test("zoom keeps the point under the pointer; the pan never shows more than the overflow", () => {
  const z = zoomAt(1, { x: 0, y: 0 }, 2, 100, 0);
  assert.deepEqual(z, { scale: 2, pan: { x: -100, y: 0 } });
  assert.deepEqual(clampPan({ x: 500, y: 500 }, 1000, 400, 1, 0, 800, 600), { x: 100, y: 0 });
  // Turned a quarter, width and height swap.
  assert.deepEqual(clampPan({ x: 500, y: 500 }, 1000, 400, 1, 90, 800, 600), { x: 0, y: 200 });
});

test("swipes page past 40 px or 12% of the stage; kinds by name and type", () => {
  assert.equal(swipePage(-39, 300), 0);
  assert.equal(swipePage(-41, 300), 1);
  assert.equal(swipePage(100, 1000), 0);
  assert.equal(swipePage(130, 1000), -1);
  assert.equal(fileKind("a.CR2", ""), "raw");
  assert.equal(fileKind("a.tif", ""), "decode");
  assert.equal(fileKind("x", "image/heic"), "decode");
  assert.equal(fileKind("a.png", "image/png"), "native");
  assert.equal(unsupportedFormat("unsupported: heic"), "HEIC");
  assert.equal(unsupportedFormat("bad data"), "");
});
