// Readings of the model's text by character. Each finds exactly what a
// pattern over every line or every piece of text would (white space and line
// ends as a pattern reads them, matches that never share a character), in
// one scan without running a pattern.

/** White space as a pattern's \s and trim() read it. */
export function isSpace(c: number): boolean {
  return c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

export function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

/** Where the line from `start` to `end` has its first character other than white space; `end` when none. */
function firstFilled(s: string, start: number, end: number): number {
  while (start < end && isSpace(s.charCodeAt(start))) start++;
  return start;
}

/** A line that opens or closes a fence: "```" after white space. */
export function isFenceLine(s: string, start: number, end: number): boolean {
  const i = firstFilled(s, start, end);
  return end - i >= 3 && s.startsWith("```", i);
}

/**
 * A line of three or more "-", "*" or "_" of one kind with blanks between
 * and after them, after up to three blanks. Counted without a pattern: a
 * repeated group over a long line of markers backtracks at every one.
 */
export function isRule(s: string, start = 0, end = s.length): boolean {
  let i = start;
  while (i < end && i - start < 3 && s.charCodeAt(i) === 32) i++;
  if (i === end) return false;
  const c = s.charCodeAt(i);
  if (c !== 45 && c !== 42 && c !== 95) return false;
  let n = 0;
  for (; i < end; i++) {
    const d = s.charCodeAt(i);
    if (d === c) n++;
    else if (d !== 32) return false;
  }
  return n >= 3;
}

export type LineKind = "fence" | "header" | "rule" | "table" | "quote" | "def" | "list" | "prose" | "empty";

/** The kind of the line from `start` to `end`, read by character: a line pass runs this on every line. */
export function classify(s: string, start = 0, end = s.length): LineKind {
  const i = firstFilled(s, start, end);
  if (i === end) return "empty";
  const c = s.charCodeAt(i);
  if (c === 96 && end - i >= 3 && s.startsWith("```", i)) return "fence";
  if (s.charCodeAt(start) === 35) {
    // One to six "#" and white space.
    let h = start;
    while (h < end && s.charCodeAt(h) === 35) h++;
    if (h - start <= 6 && h < end && isSpace(s.charCodeAt(h))) return "header";
  }
  if (isRule(s, start, end)) return "rule";
  if (c === 124) return "table";
  if (c === 62) return "quote";
  if (s.charCodeAt(start) === 58 && start + 1 < end && isSpace(s.charCodeAt(start + 1))) return "def";
  // A bullet, or a number of one to three digits with "." or ")", then white space.
  let m = i + 1;
  if (!(c === 45 || c === 42 || c === 43)) {
    while (m < end && isDigit(s.charCodeAt(m))) m++;
    const at = s.charCodeAt(m);
    if (!isDigit(c) || m - i > 3 || m >= end || (at !== 46 && at !== 41)) return "prose";
    m++;
  }
  return m < end && isSpace(s.charCodeAt(m)) ? "list" : "prose";
}

function isBreak(c: number): boolean {
  return c === 10 || c === 13 || c === 0x2028 || c === 0x2029;
}

/** Lines that are exactly "---" or "***" (line ends as a multiline pattern reads them) become rule(). */
export function ruleLines(s: string, rule: () => string): string {
  let out = "";
  let last = 0;
  let dash = s.indexOf("---");
  let star = s.indexOf("***");
  while (dash >= 0 || star >= 0) {
    const p = star < 0 || (dash >= 0 && dash < star) ? dash : star;
    if ((p === 0 || isBreak(s.charCodeAt(p - 1))) && (p + 3 === s.length || isBreak(s.charCodeAt(p + 3)))) {
      out += s.slice(last, p) + rule();
      last = p + 3;
    }
    if (p === dash) dash = s.indexOf("---", p + 1);
    else star = s.indexOf("***", p + 1);
  }
  return last ? out + s.slice(last) : s;
}

/**
 * A paragraph break before "Шаг", "Шаги", "Step" or "Steps", white space and
 * a digit, where something other than a blank stands before it on its line;
 * the blanks between go. Found from the words, left to right, as the
 * pattern /([^\n \t])[ \t]*((?:Шаги?|Steps?)\s+\d)/g would: a piece of text
 * between code spans costs a scan, not a pattern run.
 */
export function stepMarks(p: string): string {
  let out = "";
  let last = 0;
  let ru = p.indexOf("Шаг");
  let en = p.indexOf("Step");
  while (ru >= 0 || en >= 0) {
    const isRu = en < 0 || (ru >= 0 && ru < en);
    const k = isRu ? ru : en;
    let e = k + (isRu ? 3 : 4);
    if (p.charCodeAt(e) === (isRu ? 0x438 : 115)) e++;
    let m = e;
    while (m < p.length && isSpace(p.charCodeAt(m))) m++;
    if (m > e && isDigit(p.charCodeAt(m))) {
      let q = k;
      while (q > 0 && (p.charCodeAt(q - 1) === 32 || p.charCodeAt(q - 1) === 9)) q--;
      q--;
      if (q >= last && p.charCodeAt(q) !== 10) {
        out += p.slice(last, q + 1) + "\n\n" + p.slice(k, m + 1);
        last = m + 1;
      }
    }
    if (isRu) ru = p.indexOf("Шаг", k + 1);
    else en = p.indexOf("Step", k + 1);
  }
  return last ? out + p.slice(last) : p;
}

/** A paragraph break between ".", "!" or "?" and a Cyrillic capital right after it. */
export function sentenceEnds(p: string): string {
  let out = "";
  let last = 0;
  for (let i = 0; i + 1 < p.length; i++) {
    const c = p.charCodeAt(i);
    if (c !== 46 && c !== 33 && c !== 63) continue;
    const d = p.charCodeAt(i + 1);
    if ((d >= 0x410 && d <= 0x42f) || d === 0x401) {
      out += p.slice(last, i + 1) + "\n\n";
      last = i + 1;
    }
  }
  return last ? out + p.slice(last) : p;
}
