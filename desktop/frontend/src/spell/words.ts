// Words of a text for the spell checker, and corrections that touch only
// whole words. Pure functions.

export interface WordAt {
  word: string;
  start: number;
  end: number;
}

export interface SpellError extends WordAt {
  suggestions: string[];
}

/** Suggestions per error in a checked text, and for one word in the menu. */
export const MAX_SUGGESTIONS = 5;
export const MAX_WORD_SUGGESTIONS = 8;

/** Runs that begin with a letter and go on with letters, digits or apostrophes. */
export function words(text: string): WordAt[] {
  const out: WordAt[] = [];
  for (const m of text.matchAll(/\p{L}[\p{L}\p{N}'’]*/gu)) out.push({ word: m[0], start: m.index!, end: m.index! + m[0].length });
  return out;
}

/** Words worth checking: two characters or more. */
export function checkable(text: string): WordAt[] {
  return words(text).filter((w) => [...w.word].length >= 2);
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Every occurrence of `wrong` that is a whole word (no letter or digit next to it) becomes `right`. */
export function replaceWholeWord(text: string, wrong: string, right: string): string {
  if (!wrong) return text;
  const re = new RegExp("(?<![\\p{L}\\p{N}])" + escapeRe(wrong) + "(?![\\p{L}\\p{N}])", "gu");
  return text.replace(re, () => right);
}

/** The text with [start, end) replaced. */
export function replaceAt(text: string, start: number, end: number, right: string): string {
  return text.slice(0, start) + right + text.slice(end);
}

/** The word that covers offset `at` (or ends right at it). */
export function wordAt(text: string, at: number): WordAt | null {
  for (const w of words(text)) if (at >= w.start && at <= w.end) return w;
  return null;
}

/** Which dictionary a word belongs to: Cyrillic goes to Russian. */
export function langOf(word: string): "ru" | "en" {
  return /[\u0400-\u04FF]/.test(word) ? "ru" : "en";
}

/** The language to translate into: Russian unless the field is Russian. */
export function targetLang(setting: string, fieldLang: string): "ru" | "en" {
  return setting === "en" || !fieldLang.toLowerCase().startsWith("ru") ? "ru" : "en";
}

// Letters Russian spelling confuses most: unstressed vowels that sound alike
// and consonants that lose or gain their voice. The dictionary has no
// replacement table for them, and plain edit distance ranks them late.
const SOUND_ALIKE: Record<string, string> = {
  е: "и",
  и: "е",
  о: "а",
  а: "о",
  я: "е",
  д: "т",
  т: "д",
  б: "п",
  п: "б",
  в: "ф",
  ф: "в",
  г: "к",
  к: "г",
  з: "с",
  с: "з",
  ж: "ш",
  ш: "ж",
};

/** Spellings of a Russian word with one or two sound-alike letters swapped. */
export function soundAlikeVariants(word: string): string[] {
  const chars = [...word.toLowerCase()];
  const spots = chars.map((c, i) => (SOUND_ALIKE[c] ? i : -1)).filter((i) => i >= 0);
  const out = new Set<string>();
  const swap = (idx: number[]) => {
    const c = chars.slice();
    for (const i of idx) c[i] = SOUND_ALIKE[c[i]];
    out.add(c.join(""));
  };
  for (let a = 0; a < spots.length; a++) {
    swap([spots[a]]);
    for (let b = a + 1; b < spots.length; b++) swap([spots[a], spots[b]]);
  }
  out.delete(word.toLowerCase());
  return [...out];
}
