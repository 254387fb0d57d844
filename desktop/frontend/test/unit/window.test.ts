import { test } from "node:test";
import assert from "node:assert/strict";
import { Heights, widen, cutAround, nextRange, spacers, jumpRange, earlierRange, DEFAULT_HEIGHT, MAX_MOUNTED } from "../../src/chat/window";

test("widening the visible messages stays within the list", () => {
  const cases: Array<[number, number, number, { from: number; to: number }]> = [
    [50, 55, 300, { from: 40, to: 66 }],
    [3, 8, 300, { from: 0, to: 19 }],
    [290, 299, 300, { from: 280, to: 300 }],
    [0, 0, 1, { from: 0, to: 1 }],
  ];
  for (const [first, last, n, want] of cases) assert.deepEqual(widen(first, last, n), want, `${first}..${last} of ${n}`);
});

test("a range over 140 is cut from both sides and still holds its anchor", () => {
  assert.deepEqual(cutAround({ from: 10, to: 100 }, 50), { from: 10, to: 100 }, "short ranges stay");
  const cases: Array<[number, number, number]> = [
    [0, 300, 150], // middle: the anchor is in the middle of the cut
    [0, 300, 2], // near the start: the cut starts at the range's start
    [0, 300, 299], // near the end
    [100, 400, 50], // an anchor outside the range is pulled into it
  ];
  for (const [from, to, anchor] of cases) {
    const r = cutAround({ from, to }, anchor);
    assert.equal(r.to - r.from, MAX_MOUNTED, `${from}..${to} around ${anchor}`);
    assert.ok(r.from >= from && r.to <= to, `within ${from}..${to}: ${r.from}..${r.to}`);
    const a = Math.min(Math.max(anchor, from), to - 1);
    assert.ok(r.from <= a && a < r.to, `holds ${a}: ${r.from}..${r.to}`);
  }
  const mid = cutAround({ from: 0, to: 300 }, 150);
  assert.ok(Math.abs(150 - mid.from - (mid.to - 1 - 150)) <= 1, "cut evenly on both sides");
});

test("the mounted range grows next to what is needed, jumps away from it, never over 140", () => {
  const cases: Array<[string, [number, number], [number, number], number, [number, number]]> = [
    ["holds what is needed", [270, 300], [275, 300], 280, [270, 300]],
    ["scrolling up adds above", [270, 300], [255, 290], 265, [255, 300]],
    ["adjacent ranges join", [270, 300], [250, 270], 260, [250, 300]],
    ["a jump replaces", [270, 300], [0, 20], 5, [0, 20]],
    ["nothing mounted", [0, 0], [270, 300], 299, [270, 300]],
  ];
  for (const [name, m, w, anchor, want] of cases) {
    assert.deepEqual(nextRange({ from: m[0], to: m[1] }, { from: w[0], to: w[1] }, anchor), { from: want[0], to: want[1] }, name);
  }
  const grown = nextRange({ from: 150, to: 300 }, { from: 140, to: 170 }, 150);
  assert.equal(grown.to - grown.from, MAX_MOUNTED);
  assert.ok(grown.from <= 140, "the needed messages above stay mounted: " + grown.from);
});

test("spacer heights: measured heights where known, their mean elsewhere, 96 before any", () => {
  const h = new Heights();
  h.checkFirst("a");
  assert.deepEqual(spacers(h, { from: 10, to: 20 }, 30), { top: 10 * DEFAULT_HEIGHT, bottom: 10 * DEFAULT_HEIGHT });
  h.set(10, 100);
  h.set(11, 200);
  h.set(12, 0); // a message drawn inside another one takes no room
  assert.equal(h.estimate(), 100);
  h.set(0, 50);
  h.set(25, 150);
  const s = spacers(h, { from: 10, to: 20 }, 30);
  assert.equal(s.top, 50 + 9 * h.estimate());
  assert.equal(s.bottom, 150 + 9 * h.estimate());
  h.set(11, 100); // measured again: replaces, not adds
  assert.equal(h.estimate(), (100 + 100 + 0 + 50 + 150) / 5);
});

test("measurements are discarded when the list's first message changes, shifted when one is removed", () => {
  const h = new Heights();
  h.checkFirst(1);
  h.set(0, 40);
  h.set(1, 80);
  h.set(2, 120);
  h.checkFirst(1);
  assert.equal(h.of(2), 120, "same first message: kept");
  h.removeAt(1);
  assert.equal(h.of(1), 120, "later measurements move up");
  assert.equal(h.estimate(), 80);
  h.checkFirst(7);
  assert.equal(h.of(0), DEFAULT_HEIGHT);
  assert.equal(h.span(0, 3), 3 * DEFAULT_HEIGHT);
});

test("the message under an offset, counting measured and estimated heights", () => {
  const h = new Heights();
  h.set(0, 100);
  h.set(1, 100);
  assert.equal(h.indexAt(0, 0, 10), 0);
  assert.equal(h.indexAt(150, 0, 10), 1);
  assert.equal(h.indexAt(250, 0, 10), 2);
  assert.equal(h.indexAt(50, 5, 10), 5);
  assert.equal(h.indexAt(1e6, 0, 10), 9, "beyond the end: the last message");
});

test("jumps and the divider's step", () => {
  assert.deepEqual(jumpRange(100, 300), { from: 95, to: 125 });
  assert.deepEqual(jumpRange(2, 300), { from: 0, to: 30 });
  assert.deepEqual(jumpRange(295, 300), { from: 270, to: 300 });
  assert.deepEqual(earlierRange({ from: 270, to: 300 }), { from: 220, to: 300 });
  assert.deepEqual(earlierRange({ from: 30, to: 100 }), { from: 0, to: 100 });
  assert.deepEqual(earlierRange({ from: 160, to: 300 }), { from: 110, to: 250 }, "within 140: the bottom gives way");
});
