// Invisible format characters (Unicode category Cf: the bidirectional
// overrides, embeddings, isolates and marks, zero-width characters, the byte
// order mark, tags) in text that comes from outside. Shown as they are they
// reorder or hide what a user reads: "invoice\u202Egnp.exe" reads as a
// picture and is a program. Every name from outside passes shownName before
// the page shows it; text where every character counts (commands, code)
// passes markInvisible.

const FORMAT = /\p{Cf}/u;
const FORMAT_ALL = /\p{Cf}/gu;
// Line breaks, tabs and other controls in a name stand as blanks.
const BREAKS = /[\p{Cc}\u2028\u2029]/u;
const BREAKS_ALL = /[\p{Cc}\u2028\u2029]/gu;
const PICTOGRAPH_BEFORE = /\p{Extended_Pictographic}[\uFE0F\u{1F3FB}-\u{1F3FF}]?$/u;
const PICTOGRAPH_AFTER = /^\p{Extended_Pictographic}/u;

/** The joiner between two pictographs builds one emoji (a family, a profession): it stays. */
function emojiJoiner(c: string, at: number, text: string): boolean {
  return c === "\u200D" && PICTOGRAPH_BEFORE.test(text.slice(Math.max(0, at - 4), at)) && PICTOGRAPH_AFTER.test(text.slice(at + 1, at + 3));
}

/** A name from outside as the page shows it: no invisible format character, no line break. */
export function shownName(name: unknown): string {
  if (name === null || name === undefined) return "";
  let s = String(name);
  if (BREAKS.test(s)) s = s.replace(BREAKS_ALL, " ");
  if (!FORMAT.test(s)) return s;
  return s.replace(FORMAT_ALL, (c, at: number, text: string) => (emojiJoiner(c, at, text) ? c : ""));
}

function mark(c: string): string {
  return "⟨U+" + c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0") + "⟩";
}

/** Text where every character counts, with each invisible format character shown as a mark such as ⟨U+202E⟩. */
export function markInvisible(text: string): string {
  if (!FORMAT.test(text)) return text;
  return text.replace(FORMAT_ALL, (c, at: number, whole: string) => (emojiJoiner(c, at, whole) ? c : mark(c)));
}
