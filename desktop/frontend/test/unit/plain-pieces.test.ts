// Long texts cut into pieces: a piece ends at a space or a line end, and only
// a word longer than a piece is cut inside; the pieces give the text back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { escHtml } from "../../src/md/escape";
import { isBreakSpace, pieceLongText, plainPieces, PLAIN_LINE, TEXT_PIECE } from "../../src/md/plain";

/** A small deterministic generator, so a failure names a text that can be made again. */
function random(seed: number): () => number {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 0x1_0000_0000;
  };
}

const LATIN = "abcdefghijklmnopqrstuvwxyz";
const CYRILLIC = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";

/** Words of 1 to `longest` letters of `letters`, one space between them, a line end after every `perLine` words (0: none). */
function words(size: number, letters: string, seed: number, { longest = 14, perLine = 0, between = " " } = {}): string {
  const next = random(seed);
  const parts: string[] = [];
  let length = 0;
  for (let n = 1; length < size; n++) {
    let w = "";
    const len = 1 + Math.floor(next() * longest);
    for (let i = 0; i < len; i++) w += letters[Math.floor(next() * letters.length)];
    const gap = perLine && n % perLine === 0 ? "\n" : between;
    parts.push(w, gap);
    length += w.length + gap.length;
  }
  return parts.join("").slice(0, size);
}

const word10k = "слово".repeat(2000);
const TEXTS: Array<[string, string]> = [
  ["a megabyte of ordinary words", words(1 << 20, LATIN + CYRILLIC, 1)],
  ["a paragraph of 12,000 characters", words(12_000, LATIN, 2)],
  ["Cyrillic words in lines of a hundred words", words(300_000, CYRILLIC, 3, { perLine: 100 })],
  ["Cyrillic words of up to 30 letters", words(200_000, CYRILLIC, 4, { longest: 30 })],
  ["one word of 10,000 characters", word10k],
  ["words around a word of 10,000 characters", words(9_000, CYRILLIC, 5) + " " + word10k + " " + words(9_000, CYRILLIC, 6)],
  ["words split by tabs and ideographic spaces", words(100_000, CYRILLIC, 7, { between: "\t" }) + words(100_000, LATIN, 8, { between: "\u3000" })],
  ["words with astral letters", words(100_000, "😀𝒜жq", 9)],
  ["words joined by no-break spaces", words(60_000, CYRILLIC, 10, { between: "\u00a0" }) + " " + words(60_000, LATIN, 11)],
];

/**
 * The words split where one piece meets the next, none longer than
 * `longest`: a piece that ends neither at a line end nor at a space
 * (`space`) must end inside a word longer than that.
 */
function splitWords(text: string, pieces: string[], longest: number, space: (c: number) => boolean): string[] {
  const blank = (c: number) => c === 10 || space(c);
  const bad: string[] = [];
  let at = 0;
  for (const p of pieces.slice(0, -1)) {
    at += p.length;
    if (blank(text.charCodeAt(at - 1))) continue;
    let from = at;
    while (from > 0 && !blank(text.charCodeAt(from - 1))) from--;
    let to = at;
    while (to < text.length && !blank(text.charCodeAt(to))) to++;
    if (to - from <= longest) bad.push(text.slice(from, to).slice(0, 40));
  }
  return bad;
}

test("a long text shown as written is cut at spaces and line ends; only a word longer than a line is cut", () => {
  for (const [name, text] of TEXTS) {
    const pieces = plainPieces(text);
    assert.equal(pieces.join(""), text, name + ": the pieces give the text back");
    assert.ok(pieces.length > 1 || text.length <= PLAIN_LINE, name + ": cut into pieces");
    assert.deepEqual(splitWords(text, pieces, PLAIN_LINE, isBreakSpace).slice(0, 3), [], name + ": words split between pieces");
    for (const p of pieces.slice(0, -1)) {
      const last = p.charCodeAt(p.length - 1);
      assert.ok(last < 0xd800 || last > 0xdbff, name + ": a surrogate pair is never split");
    }
  }
  // The long word is cut into pieces of a line's length.
  const cut = plainPieces(word10k);
  assert.deepEqual(cut.map((p) => p.length), [PLAIN_LINE, PLAIN_LINE, 10_000 - 2 * PLAIN_LINE]);
});

test("long runs of rendered text are cut after a space; only a word longer than a piece is cut", () => {
  const space = '<span class="piece-space"> </span>';
  for (const [name, text] of TEXTS) {
    const html = "<p>" + escHtml(text) + "</p>";
    const out = pieceLongText(html);
    const pieces = [...out.replaceAll(space, " ").matchAll(/<span class="text-piece">([^<]*)<\/span>/g)].map((m) => m[1]);
    assert.equal("<p>" + pieces.join("") + "</p>", html, name + ": the pieces give the markup back");
    if (html.length > TEXT_PIECE) assert.ok(pieces.length > 1, name + ": cut into pieces");
    // Each space a piece ends with is kept by a box of its own.
    assert.equal(out.split(space).length - 1, pieces.filter((p) => p.endsWith(" ")).length, name);
    // A tab collapses like a space in rendered text, so only spaces that do not are cut after.
    const bad = splitWords(escHtml(text), pieces, TEXT_PIECE, (c) => c !== 9 && isBreakSpace(c));
    assert.deepEqual(bad.slice(0, 3), [], name + ": words split between pieces");
  }
});
