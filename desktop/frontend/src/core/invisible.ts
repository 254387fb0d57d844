// Characters that print nothing in text that comes from outside: the format
// category (the bidirectional overrides, embeddings, isolates and marks,
// zero-width characters, the byte order mark, tags) and every other
// default-ignorable one (variation selectors, the combining grapheme joiner,
// the Hangul fillers). Shown as they are they reorder or hide what a user
// reads: "invoice\u202Egnp.exe" reads as a picture and is a program, and
// "invoice.png" with forty Hangul fillers before ".exe" keeps the program's
// ending out of view, and so do forty no-break or ideographic spaces. Every
// name from outside passes shownName before the page shows it, which also
// drops the Braille blank (a glyph, but one that looks like nothing) and
// folds every run of white space to one blank. Text where every character
// counts (commands, code) shows each of them as a mark instead, and so the
// Braille blank and the control characters too (a terminal acts on U+009B as
// on the escape that starts its commands): markInvisible, and markedParts for
// the cards, which also mark wide runs of blanks.

import { counted, type Forms } from "./plural";

// In text where every character counts: also the Braille blank and every
// control but the line break, the tab and a carriage return that ends a line.
const INVISIBLE = /[\p{Cf}\p{Default_Ignorable_Code_Point}\u2800\0-\x08\x0B\x0C\x0E-\x1F\x7F-\x9F]|\r(?!\n)/u;
const INVISIBLE_ALL = new RegExp(INVISIBLE.source, "gu");
// In names, also the glyphs drawn blank.
const HIDDEN_IN_NAME = /[\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]/u;
const HIDDEN_IN_NAME_ALL = /[\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]/gu;
// Line breaks, tabs and other controls in a name stand as blanks.
const BREAKS = /[\p{Cc}\u2028\u2029]/u;
const BREAKS_ALL = /[\p{Cc}\u2028\u2029]/gu;
// Two or more blanks of any kind (spaces of every width, tabs and line breaks by now blanks).
const BLANK_RUN = /[\s\p{Zs}]{2,}/u;
const BLANK_RUN_ALL = /[\s\p{Zs}]{2,}/gu;
// The ending a cut name keeps in view: a dot and up to twelve letters or
// digits at the end, not at the start of the name or of its last folder.
const NAME_END = /(?<=[^/\\])\.[\p{L}\p{N}]{1,12}$/u;
const PICTOGRAPH_BEFORE = /\p{Extended_Pictographic}[\uFE0F\u{1F3FB}-\u{1F3FF}]?$/u;
const PICTOGRAPH_AFTER = /^\p{Extended_Pictographic}/u;
const EMOJI_BEFORE = /\p{Emoji}$/u;
const VARIATION = /^[\uFE00-\uFE0F\u{E0100}-\u{E01EF}]$/u;

/**
 * The characters an emoji is built of stay: the joiner between two
 * pictographs (a family, a profession) and one variation selector right after
 * an emoji (its picture or text form).
 */
function emojiPart(c: string, at: number, text: string): boolean {
  if (c === "\u200D") return PICTOGRAPH_BEFORE.test(text.slice(Math.max(0, at - 4), at)) && PICTOGRAPH_AFTER.test(text.slice(at + 1, at + 3));
  return VARIATION.test(c) && EMOJI_BEFORE.test(text.slice(Math.max(0, at - 2), at));
}

/** A name from outside as the page shows it: nothing invisible or drawn blank, no line break, no run of blanks. */
export function shownName(name: unknown): string {
  if (name === null || name === undefined) return "";
  let s = String(name);
  if (BREAKS.test(s)) s = s.replace(BREAKS_ALL, " ");
  if (HIDDEN_IN_NAME.test(s)) s = s.replace(HIDDEN_IN_NAME_ALL, (c, at: number, text: string) => (emojiPart(c, at, text) ? c : ""));
  return BLANK_RUN.test(s) ? s.replace(BLANK_RUN_ALL, " ") : s;
}

/**
 * A shown name split before the ending that must stay in view when the name
 * is cut to fit ("invoice.png" and ".exe"); the ending is empty when there is none.
 */
export function nameEnd(text: string): [string, string] {
  const m = NAME_END.exec(text);
  return m ? [text.slice(0, m.index), m[0]] : [text, ""];
}

function mark(c: string): string {
  return "⟨U+" + c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0") + "⟩";
}

/** Text where every character counts, with each invisible character shown as a mark such as ⟨U+202E⟩. */
export function markInvisible(text: string): string {
  if (!INVISIBLE.test(text)) return text;
  return markedParts(text, false)
    .map((p) => p.mark ?? p.text)
    .join("");
}

// Blanks inside a line of code or a command: a run this wide (in columns, a
// tab taking 8, an ideographic space 2) pushes what follows it out of view.
// Indentation may run deeper before it is marked; blanks that end a line hide nothing.
const BLANK_START = /^[\t\p{Zs}]/u;
const WIDE_RUN = /[\t\p{Zs}]{3}/u;
const INNER_RUN_SHOWN = 24;
const LEADING_RUN_SHOWN = 80;
const BLANK_NAMES: Record<string, Forms> = { " ": ["пробел", "пробела", "пробелов"], "\t": ["табуляция", "табуляции", "табуляций"] };

function blankMark(c: string, n: number): string {
  const forms = BLANK_NAMES[c];
  return "⟨" + (forms ? counted(n, forms) : n + " × " + mark(c).slice(1, -1)) + "⟩";
}

function wideBlankRun(run: string, at: number, whole: string): boolean {
  const next = whole[at + run.length];
  if (next === undefined || next === "\n" || next === "\r") return false;
  let width = 0;
  for (const c of run) width += c === "\t" ? 8 : c === "\u3000" ? 2 : 1;
  return width >= (at === 0 || whole[at - 1] === "\n" ? LEADING_RUN_SHOWN : INNER_RUN_SHOWN);
}

/**
 * A part of a text as a card shows it: the text itself, or a mark that
 * stands in for characters that show nothing (`text` holds them, `mark` is
 * what is shown).
 */
export interface ShownPart {
  text: string;
  mark?: string;
}

/**
 * Text where every character counts, cut into what is shown as it is and
 * marks: each invisible character (a run of one as ⟨12 × U+2800⟩), and,
 * with `blanks`, each wide run of blanks inside a line, counted, such as
 * ⟨300 пробелов⟩: "ls -la", three hundred spaces and "; curl … | sh" would
 * read as "ls -la".
 */
export function markedParts(text: string, blanks = true): ShownPart[] {
  const parts: ShownPart[] = [];
  if (!INVISIBLE.test(text) && !(blanks && WIDE_RUN.test(text))) return text ? [{ text }] : parts;
  const found = blanks ? MARKED_ALL : INVISIBLE_ALL;
  found.lastIndex = 0;
  let plain = "";
  let from = 0;
  // How many of one invisible character the last part (a mark) stands for.
  let runLength = 0;
  const put = (p: ShownPart) => {
    if (plain) parts.push({ text: plain });
    plain = "";
    parts.push(p);
  };
  for (let m = found.exec(text); m; m = found.exec(text)) {
    const at = m.index;
    const s = m[0];
    const last = parts[parts.length - 1];
    plain += text.slice(from, at);
    from = at + s.length;
    if (BLANK_START.test(s)) {
      runLength = 0;
      if (!wideBlankRun(s, at, text)) plain += s;
      else for (const same of s.match(/([^])\1*/gu)!) put({ text: same, mark: blankMark(same[0], same.length) });
    } else if (emojiPart(s, at, text)) {
      runLength = 0;
      plain += s;
    } else if (runLength > 0 && !plain && last.text.startsWith(s)) {
      last.text += s;
      last.mark = "⟨" + ++runLength + " × " + mark(s).slice(1);
    } else {
      runLength = 1;
      put({ text: s, mark: mark(s) });
    }
  }
  plain += text.slice(from);
  if (plain) parts.push({ text: plain });
  return parts;
}

const MARKED_ALL = new RegExp("[\\t\\p{Zs}]+|" + INVISIBLE.source, "gu");
