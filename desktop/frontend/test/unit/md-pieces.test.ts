import { test } from "node:test";
import assert from "node:assert/strict";
import { pieceStarts, startsPiece, PIECE_BLOCKS, PIECE_MIN_BLOCKS } from "../../src/chat/md-pieces";

const blocks = (...tags: string[]) => tags.map((t) => ({ tag: t.split(".")[0], cls: t.split(".")[1] ?? "" }));

test("a piece starts only before a block without a top margin", () => {
  const cases: Array<[string, string, boolean]> = [
    ["P", "", true],
    ["UL", "", true],
    ["OL", "", true],
    ["BLOCKQUOTE", "", true],
    ["DL", "", true],
    ["DIV", "code-card collapsible", true],
    ["DIV", "md-table-wrap", true],
    ["DIV", "diff-card", true],
    ["DIV", "term-card", true],
    ["H2", "", false],
    ["HR", "", false],
    ["PRE", "mermaid-pre", false],
    ["PRE", "plain", false],
    ["DIV", "", false],
    ["DIV", "my-code-card", false],
    ["DETAILS", "", false],
  ];
  for (const [tag, cls, want] of cases) assert.equal(startsPiece(tag, cls), want, `${tag}.${cls}`);
});

test("a short answer stays whole; a long one is cut every few blocks where a piece may start", () => {
  assert.deepEqual(pieceStarts(blocks(...Array(PIECE_MIN_BLOCKS).fill("P"))), []);
  assert.deepEqual(pieceStarts(blocks(...Array(PIECE_MIN_BLOCKS + 1).fill("P"))), [0, PIECE_BLOCKS, 2 * PIECE_BLOCKS]);
  // Headings and rules never start a piece: the cut waits for the next paragraph.
  const tags = Array(60).fill("P");
  tags[PIECE_BLOCKS] = "H2";
  tags[PIECE_BLOCKS + 1] = "HR";
  assert.deepEqual(pieceStarts(blocks(...tags)), [0, PIECE_BLOCKS + 2, 2 * PIECE_BLOCKS + 2, 3 * PIECE_BLOCKS + 2]);
  // Nowhere to cut: one block of many headings stays whole.
  assert.deepEqual(pieceStarts(blocks(...Array(100).fill("H3"))), []);
});
