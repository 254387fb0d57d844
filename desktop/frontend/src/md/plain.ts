// Long text in pieces, each a box the browser lays out only while it is on
// screen, so showing a megabyte costs the layout of what is seen: text shown
// as written (markup too dense to draw), and long runs of text in rendered
// markup (a paragraph of a megabyte).
import { escHtml } from "./escape";

/** A text up to this long is one piece. */
export const PLAIN_PIECE = 8 * 1024;
/** A piece ends at the first line end after this many lines or PLAIN_PIECE characters. */
export const PLAIN_LINES = 1000;
/** A line longer than this is cut, so no piece lays out more of one. */
export const PLAIN_LINE = 4 * 1024;

/** Where a line may be cut: after a space (a no-break space holds its words together). */
export function isBreakSpace(c: number): boolean {
  return c === 32 || c === 9 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a && c !== 0x2007) || c === 0x205f || c === 0x3000;
}

/**
 * The text cut into pieces that joined give it back: each piece ends with
 * its line end, after PLAIN_LINES lines or once it holds PLAIN_PIECE
 * characters. A line longer than PLAIN_LINE is cut after its last space
 * within PLAIN_LINE characters, so a piece ends at a space or a line end;
 * only a word longer than PLAIN_LINE is cut inside, every PLAIN_LINE
 * characters, between two characters (never inside a surrogate pair).
 */
export function plainPieces(text: string): string[] {
  if (text.length <= PLAIN_PIECE) return [text];
  const pieces: string[] = [];
  let from = 0;
  let line = 0;
  let lines = 0;
  for (let i = 0; i < text.length; i++) {
    let end = -1;
    if (text.charCodeAt(i) === 10) {
      line = i + 1;
      if (++lines >= PLAIN_LINES || i + 1 - from >= PLAIN_PIECE) end = i + 1;
    } else if (i + 1 - line >= PLAIN_LINE) {
      let space = i;
      while (space >= line && !isBreakSpace(text.charCodeAt(space))) space--;
      if (space >= line) end = space + 1;
      else {
        const c = text.charCodeAt(i);
        end = c >= 0xd800 && c <= 0xdbff ? i : i + 1;
      }
      line = end;
    }
    if (end > from && end < text.length) {
      pieces.push(text.slice(from, end));
      from = end;
      lines = 0;
      i = end - 1;
    }
  }
  pieces.push(text.slice(from));
  return pieces;
}

/** The text as written: one `pre`, of several pieces when it is long. */
export function plainHtml(text: string): string {
  const pieces = plainPieces(text);
  if (pieces.length === 1) return '<pre class="plain">' + escHtml(text) + "</pre>";
  let html = '<pre class="plain">';
  for (const p of pieces) html += '<span class="plain-piece">' + escHtml(p) + "</span>";
  return html + "</pre>";
}

/** A run of text in rendered markup longer than this (escaped) is cut into pieces. */
export const TEXT_PIECE = 8 * 1024;

const isBlank = (c: number) => c === 32 || c === 9 || c === 10 || c === 13 || c === 12;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Whether a cut before html[p] would fall inside a character reference. */
function inReference(html: string, p: number, from: number): boolean {
  for (let k = p - 1; k >= Math.max(from, p - 12); k--) {
    const c = html.charCodeAt(k);
    if (c === 59) return false; // ;
    if (c === 38) return true; // &
  }
  return false;
}

/**
 * Where to cut the run html[from, to) near `at`: after the last space
 * before it (not a tab, which would collapse away), so no word is split
 * between two pieces. A run with no space there (a word longer than a
 * piece) is cut at or after `at`, between two characters that are not
 * blanks (a blank at a piece's edge would be lost to the line's end), never
 * inside a character reference or a surrogate pair; a run of other blanks
 * is cut where it must.
 */
function cutPlace(html: string, at: number, from: number, to: number): number {
  for (let p = at; p > from + 1; p--) {
    const c = html.charCodeAt(p - 1);
    if (c !== 9 && isBreakSpace(c)) return p;
  }
  const ok = (p: number) => !isLow(html.charCodeAt(p)) && !inReference(html, p, from);
  for (let p = at; p < Math.min(to, at + 64); p++) if (ok(p) && !isBlank(html.charCodeAt(p)) && !isBlank(html.charCodeAt(p - 1))) return p;
  for (let p = at; p < to; p++) if (ok(p)) return p;
  return to;
}

/**
 * A piece of a run of text; a space it ends with is kept by a box of its
 * own that does not collapse it, so the pieces read and copy as one text.
 */
function textPiece(run: string): string {
  if (run.charCodeAt(run.length - 1) !== 32) return '<span class="text-piece">' + run + "</span>";
  return '<span class="text-piece">' + run.slice(0, -1) + '<span class="piece-space"> </span></span>';
}

/**
 * Rendered and sanitised markup with every run of text longer than
 * TEXT_PIECE, outside preformatted text, cut into pieces (inline boxes as
 * wide as their line, so the text reads and copies as one run). The markup is the sanitiser's serialisation:
 * text holds no "<", and attribute values are double-quoted.
 */
export function pieceLongText(html: string): string {
  if (html.length <= TEXT_PIECE) return html;
  const parts: string[] = [];
  let copied = 0;
  let i = 0;
  // Preformatted text (code) keeps its lines whole: a piece as wide as the
  // box would clip a line that the box scrolls to.
  let pre = 0;
  while (i < html.length) {
    let lt = html.indexOf("<", i);
    if (lt < 0) lt = html.length;
    if (lt - i > TEXT_PIECE && !pre) {
      parts.push(html.slice(copied, i));
      let from = i;
      while (lt - from > TEXT_PIECE) {
        const cut = cutPlace(html, from + TEXT_PIECE, from, lt);
        parts.push(textPiece(html.slice(from, cut)));
        from = cut;
      }
      if (from < lt) parts.push(textPiece(html.slice(from, lt)));
      copied = lt;
    }
    if (/^<\/?pre[\s>]/i.test(html.slice(lt, lt + 6))) pre = Math.max(0, pre + (html.charCodeAt(lt + 1) === 47 ? -1 : 1));
    // Past the tag; a ">" inside a quoted attribute value does not end it.
    let j = lt + 1;
    for (let quoted = false; j < html.length; j++) {
      const c = html.charCodeAt(j);
      if (c === 34) quoted = !quoted;
      else if (c === 62 && !quoted) break;
    }
    i = j + 1;
  }
  parts.push(html.slice(copied));
  return parts.join("");
}
