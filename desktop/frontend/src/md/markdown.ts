// Our Markdown renderer for the model's sloppy text: a fixed order of passes,
// protected pieces kept in placeholders. Its output always goes through the
// sanitiser before it reaches the page. Every pass is linear in its input:
// the text comes from a model or a file, and a pass that rescans the rest of
// the text from each candidate freezes the page on hostile input.
//
// The elements the page's handlers act on (the code, diff and terminal cards
// with their buttons, diagram blocks, footnote links) are the renderer's own:
// they stay out of the markup that holds the text's HTML, as markers that the
// sanitiser's caller replaces once that markup is clean, so no markup in the
// text can pass for one of them or reach into one.
import { escHtml } from "./escape";
import { renderCodeCard, renderDiffCard, renderTerminalCard } from "./cards";
import { plainHtml } from "./plain";
import { classify, isFenceLine, ruleLines, sentenceEnds, stepMarks, type LineKind } from "./scan";

export { escHtml } from "./escape";
export { renderDiffCard, renderTerminalCard } from "./cards";
export { plainHtml } from "./plain";

/**
 * The fence languages the renderer draws in a way of their own, and what
 * each becomes; a fence of any other language, or of none, is a code card.
 */
export const FENCE_KINDS: Readonly<Record<string, "diff" | "terminal" | "diagram" | "code">> = {
  diff: "diff",
  terminal: "terminal",
  bash: "terminal",
  mermaid: "diagram",
  // Never folded: the creative mode shows it as the page it describes.
  html: "code",
};

/** Classes the renderer writes into markup that holds the text's own HTML: the sanitiser keeps these there and no others. */
export const MIXED_CLASSES: ReadonlySet<string> = new Set(["md-table-wrap", "task", "footnotes"]);

/** Every class of the renderer's own elements; the sanitiser keeps these in them and no others. */
export const OWN_CLASSES: ReadonlySet<string> = new Set([
  "fn-ref", "fn-back", "mermaid-pre",
  "code-card", "collapsible", "card-head", "lang", "copy-btn", "card-toggle", "code-rest", "more-note",
  "diff-card", "counts", "a", "d", "hunk", "add", "del", "ctx", "hidden-line",
  "term-card", "line", "prompt", "cmd", "inv", "fold-mark",
]);

const PH_OPEN = "\u0002";
const PH_CLOSE = "\u0003";
// Markers of the renderer's own elements: a block ("K") or inline ("R") and
// its number. Control characters, so no text can write one (pass 2 drops them).
const OWN_OPEN = "\u0004";
const OWN_CLOSE = "\u0005";
/** A marker of one of the renderer's own elements in the markup of a rendering; group 1 is its number. */
export const OWN_MARKER = /\u0004[KR](\d+)\u0005/g;

/** A rendering in two parts: the markup with the text's HTML, and the renderer's own elements it marks. */
export interface Rendered {
  html: string;
  own: string[];
}

/** Stores of at most this many pieces are restored piece by piece. */
const FLAT_ITEMS = 32;

class Store {
  items: string[] = [];
  /** Tags in the stored pieces. */
  tags = 0;
  private re: RegExp;
  constructor(private kind: string) {
    this.re = new RegExp(PH_OPEN + kind + "(\\d+)" + PH_CLOSE, "g");
  }
  put(html: string): string {
    for (let p = html.indexOf("<"); p >= 0; p = html.indexOf("<", p + 1)) this.tags++;
    this.items.push(html);
    return PH_OPEN + this.kind + (this.items.length - 1) + PH_CLOSE;
  }
  restore(text: string, depth = 0): string {
    if (!this.items.length || !text.includes(PH_OPEN + this.kind)) return text;
    if (this.items.length <= FLAT_ITEMS && !this.items.some((v) => v.includes(PH_OPEN))) {
      // A few pieces standing many times each (escaped characters): one split per piece.
      for (let i = 0; i < this.items.length; i++) text = text.split(PH_OPEN + this.kind + i + PH_CLOSE).join(this.items[i]);
      return text;
    }
    // Restored pieces may hold placeholders of their own kind (a link label with inline HTML).
    return text.replace(this.re, (_, n) => {
      const v = this.items[Number(n)] ?? "";
      return depth < 3 && v.includes(PH_OPEN + this.kind) ? this.restore(v, depth + 1) : v;
    });
  }
}

/** The renderer's own elements, left as markers in the rendering until its markup is clean. */
class OwnStore {
  items: string[] = [];
  tags = 0;
  /** A block (a card, a diagram) or an inline element (a footnote link). */
  put(kind: "K" | "R", html: string): string {
    for (let p = html.indexOf("<"); p >= 0; p = html.indexOf("<", p + 1)) this.tags++;
    this.items.push(html);
    return OWN_OPEN + kind + (this.items.length - 1) + OWN_CLOSE;
  }
}

const ANSI_RE = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)/g;
const CTRL_RE = /[\u0000-\u0008\u000b-\u001f\u007f]/g;
const RUN_CHARS = new Set("`*_{}[]()|#~>!+-");
/** Nesting of quotes kept; deeper markers add no level. */
const MAX_QUOTE_DEPTH = 8;

/** Cuts every run of 8 or more equal marker characters to 3 of them. */
function cutRuns(s: string): string {
  let out = "";
  let last = 0;
  for (let i = 0; i < s.length; ) {
    let j = i + 1;
    while (j < s.length && s.charCodeAt(j) === s.charCodeAt(i)) j++;
    if (j - i >= 8 && RUN_CHARS.has(s[i])) {
      out += s.slice(last, i + 3);
      last = j;
    }
    i = j;
  }
  return last ? out + s.slice(last) : s;
}

/** Number of "```" in the text, counted left to right without overlap. */
function fenceMarks(s: string): number {
  let n = 0;
  for (let p = s.indexOf("```"); p >= 0; p = s.indexOf("```", p + 3)) n++;
  return n;
}
/**
 * Applies fn to the parts of the text outside code fences: a fence runs from
 * a "```" to the next one. One pass; fn sees each part on its own.
 */
function outsideFences(text: string, fn: (s: string) => string): string {
  let out = "";
  let from = 0;
  for (let open = text.indexOf("```"); open >= 0; ) {
    const close = text.indexOf("```", open + 3);
    if (close < 0) break;
    out += fn(text.slice(from, open)) + text.slice(open, close + 3);
    from = close + 3;
    open = text.indexOf("```", from);
  }
  return from ? out + fn(text.slice(from)) : fn(text);
}

/**
 * Applies fn to the parts of a text outside inline code (a backquote, one or
 * more characters other than backquotes and line breaks, a backquote). One
 * scan: a candidate that reaches a line break or the end gives way to the
 * next backquote after the place where it stopped.
 */
function outsideInlineCode(text: string, fn: (s: string) => string): string {
  let p = text.indexOf("`");
  if (p < 0) return fn(text);
  let out = "";
  let from = 0;
  while (p >= 0) {
    let q = p + 1;
    while (q < text.length && text.charCodeAt(q) !== 96 && text.charCodeAt(q) !== 10) q++;
    if (q < text.length && text.charCodeAt(q) === 96 && q > p + 1) {
      out += fn(text.slice(from, p)) + text.slice(p, q + 1);
      from = q + 1;
      p = text.indexOf("`", from);
    } else p = q < text.length && text.charCodeAt(q) === 96 ? q : text.indexOf("`", q);
  }
  return out + fn(text.slice(from));
}

/**
 * Replaces HTML elements found by `opener` (a global, case-insensitive
 * expression matching "<" and a tag name in group 1). The start tag ends at
 * the next ">"; with `closer` the element ends at the first closer of its
 * name after it, without one the start tag alone is the match. An element
 * without an end is left as it is. Linear: the next ">" is remembered, and a
 * name whose closer is missing from some point on is not looked for again.
 */
function replaceElements(
  s: string,
  opener: RegExp,
  closer: ((name: string) => RegExp) | null,
  replace: (whole: string, name: string) => string,
): string {
  let out = "";
  let last = 0;
  let gtFrom = -1;
  let gtAt = -1;
  const closers = new Map<string, RegExp | null>();
  opener.lastIndex = 0;
  for (let m = opener.exec(s); m; m = opener.exec(s)) {
    const start = m.index;
    const after = start + m[0].length;
    if (gtFrom < 0 || after < gtFrom || (gtAt >= 0 && after > gtAt)) {
      gtFrom = after;
      gtAt = s.indexOf(">", after);
    }
    if (gtAt < 0) break;
    let end = gtAt + 1;
    const name = m[1].toLowerCase();
    if (closer) {
      if (!closers.has(name)) closers.set(name, closer(name));
      const re = closers.get(name);
      if (!re) continue;
      re.lastIndex = end;
      const c = re.exec(s);
      if (!c) {
        closers.set(name, null);
        continue;
      }
      end = c.index + c[0].length;
    }
    out += s.slice(last, start) + replace(s.slice(start, end), m[1]);
    last = end;
    opener.lastIndex = end;
  }
  return last ? out + s.slice(last) : s;
}

/** Footnote references drawn as links; later ones stay as written. */
export const MAX_NOTE_REFS = 1000;
/** Longest tag written in the text that still passes as HTML. */
const MAX_TAG = 2048;
/** Tags written in the text that pass as HTML; later ones are shown as text. */
export const MAX_RAW_TAGS = 4000;

/** Elements written in the text that stay open at once; a start tag past them is shown as text. */
export const MAX_RAW_DEPTH = 64;
/** Elements that never hold others, or that the next of their kind closes. */
const NOT_NESTING = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr", "li", "p", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot", "colgroup", "rb", "rt", "rp"]);

function isLetter(c: number): boolean {
  return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
}

/** How a tag that passes changes the count of elements left open: +1, -1 or 0. */
function nesting(s: string, lt: number, gt: number): number {
  if (s.charCodeAt(lt + 1) === 47) return -1;
  if (s.charCodeAt(gt - 1) === 47) return 0;
  let e = lt + 1;
  while (e < gt && (isLetter(s.charCodeAt(e)) || (s.charCodeAt(e) >= 48 && s.charCodeAt(e) <= 57))) e++;
  return NOT_NESTING.has(s.slice(lt + 1, e).toLowerCase()) ? 0 : 1;
}

/**
 * Every "<" that does not start a tag closed before the next "<" (or one
 * longer than MAX_TAG, or past the MAX_RAW_TAGS-th, or a start tag with
 * MAX_RAW_DEPTH elements already open) becomes "&lt;": a stray "<" would
 * otherwise open a tag that swallows the text after it as attributes, the
 * sanitiser's work grows with their number, and the layout's with their depth.
 */
function strayAngles(s: string): string {
  let out = "";
  let last = 0;
  let tags = 0;
  let depth = 0;
  let gt = -1;
  for (let i = s.indexOf("<"); i >= 0; i = s.indexOf("<", i + 1)) {
    if (gt <= i && gt !== -2) gt = s.indexOf(">", i + 1);
    if (gt < 0) gt = -2;
    // No tag can open from here on: every later "<" is text, in one native pass.
    if (gt === -2 || tags >= MAX_RAW_TAGS) return out + s.slice(last, i) + s.slice(i).split("<").join("&lt;");
    const next = s.indexOf("<", i + 1);
    const c = s.charCodeAt(i + 1);
    const opens = isLetter(c) || (c === 47 && isLetter(s.charCodeAt(i + 2)));
    if (opens && gt > i && (next < 0 || gt < next) && gt - i <= MAX_TAG && tags < MAX_RAW_TAGS) {
      const d = nesting(s, i, gt);
      if (d <= 0 || depth < MAX_RAW_DEPTH) {
        depth = Math.max(0, depth + d);
        tags++;
        continue;
      }
    }
    out += s.slice(last, i) + "&lt;";
    last = i + 1;
  }
  return last ? out + s.slice(last) : s;
}

/**
 * Replaces each footnote reference "[^name]" (a name of characters other
 * than "]" and white space) by fn's result, left to right; a null result
 * leaves that reference and all after it as written. The end of a name is
 * looked for once for all the candidates before it, so a text of "[^"
 * without ends costs one pass.
 */
function noteRefs(s: string, fn: (whole: string, name: string) => string | null): string {
  const stop = /[\]\s]/g;
  let out = "";
  let last = 0;
  let end = -1;
  for (let p = s.indexOf("[^"); p >= 0; ) {
    if (end !== -2 && end < p + 2) {
      stop.lastIndex = p + 2;
      end = stop.exec(s)?.index ?? -2;
    }
    if (end < 0) break;
    if (s[end] === "]" && end > p + 2) {
      const whole = s.slice(p, end + 1);
      const r = fn(whole, s.slice(p + 2, end));
      if (r === null) break;
      if (r !== whole) {
        out += s.slice(last, p) + r;
        last = end + 1;
      }
      p = s.indexOf("[^", end + 1);
    } else p = s.indexOf("[^", p + 1);
  }
  return last ? out + s.slice(last) : s;
}

const ESCAPABLE = "\\`*_{}[]()#+-.!|>~";

/**
 * A backslash before a character of ESCAPABLE keeps that character literal:
 * the pair becomes a placeholder, one stored piece per character, so a text
 * of backslashes by the megabyte costs one scan and a handful of pieces.
 */
function backslashEscapes(s: string, escs: Store): string {
  const ph = new Map<string, string>();
  let out = "";
  let last = 0;
  for (let i = s.indexOf("\\"); i >= 0 && i + 1 < s.length; ) {
    // A run of backslashes escapes itself pair by pair; an odd one left over escapes what follows.
    let run = i + 1;
    while (run < s.length && s.charCodeAt(run) === 92) run++;
    if (run - i >= 2) {
      let p = ph.get("\\");
      if (p === undefined) ph.set("\\", (p = escs.put("\\")));
      const pairs = (run - i) >> 1;
      out += s.slice(last, i) + p.repeat(pairs);
      last = i + 2 * pairs;
      i = last;
      if (i + 1 >= s.length || i === run) {
        i = s.indexOf("\\", last);
        continue;
      }
    }
    const ch = s[i + 1];
    if (!ESCAPABLE.includes(ch)) {
      i = s.indexOf("\\", i + 1);
      continue;
    }
    let p = ph.get(ch);
    if (p === undefined) ph.set(ch, (p = escs.put(escHtml(ch))));
    out += s.slice(last, i) + p;
    last = i + 2;
    i = s.indexOf("\\", last);
  }
  return last ? out + s.slice(last) : s;
}

/**
 * Like replace with a function, for a global expression that never matches
 * the empty text, but match by match: replace collects every match first, so
 * a function that gives up on the first thousands still pays for them all.
 */
function eachMatch(s: string, re: RegExp, fn: (whole: string, group: string) => string): string {
  let out = "";
  let last = 0;
  re.lastIndex = 0;
  for (let m = re.exec(s); m; m = re.exec(s)) {
    out += s.slice(last, m.index) + fn(m[0], m[1]);
    last = re.lastIndex;
  }
  return last ? out + s.slice(last) : s;
}

/** Removes HTML comments; an unclosed one stays. */
function dropComments(s: string): string {
  let out = "";
  let last = 0;
  for (let i = s.indexOf("<!--"); i >= 0; i = s.indexOf("<!--", last)) {
    const e = s.indexOf("-->", i + 4);
    if (e < 0) break;
    out += s.slice(last, i);
    last = e + 3;
  }
  return last ? out + s.slice(last) : s;
}

const DANGER = "script|style|iframe|object|embed|base|link|meta|title|form";
const DANGER_END = new RegExp("</(" + DANGER + ")\\s*>", "gi");
const DANGER_START = new RegExp("<(" + DANGER + "|svg|math)\\b[^<>]*>", "gi");

function neutralise(s: string): string {
  // Every pattern below starts at a "<" or at a script address.
  if (!s.includes("<") && !/javascript:/i.test(s)) return s;
  // Whole elements only where an end tag stands somewhere; start tags alone are handled below.
  if (/<\/(script|style)\s*>/i.test(s)) {
    s = replaceElements(s, /<(script|style)\b/gi, (name) => new RegExp("</" + name + "\\s*>", "gi"), (_, tag) => "&lt;" + tag + "&gt;[blocked]");
  }
  return s
    // Replacement patterns rather than functions: a function per tag costs more than the match.
    .replace(DANGER_END, "&lt;/$1&gt;")
    .replace(DANGER_START, "&lt;$1&gt;[blocked]")
    .replace(/(<[^<>]*?)[\s/]on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, (m, pre) => {
      // Repeat until no handler is left inside this tag.
      let tag = m;
      let prev = "";
      while (tag !== prev) {
        prev = tag;
        tag = tag.replace(/[\s/]on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, "");
      }
      return tag.startsWith(pre) ? tag : pre;
    })
    // The blanks around an optional quote are matched by one way only: two
    // optional runs side by side would try every split of a long blank run.
    .replace(/\b(href|src)\s*=\s*(?:(["'])\s*)?javascript:[^"'>\s]*\2/gi, '$1="#"');
}

const STEP_HINT = /[.!?]|Шаг|Step/;

function stepBreaks(s: string): string {
  if (!STEP_HINT.test(s)) return s;
  return outsideFences(s, (part) => outsideInlineCode(part, (p) => sentenceEnds(stepMarks(p))));
}

/**
 * Puts an empty line before each line that starts a block of another kind
 * than the line above it, and empties lines of blanks outside fences. Only
 * the places of these changes are collected, and the text is copied once.
 */
function blockBreaks(s: string): string {
  // Empty lines to put before a line (at), lines of blanks to empty (cut: from, to).
  const at: number[] = [];
  const cut: number[] = [];
  let lastEmpty = false;
  let prev: LineKind = "empty";
  let inFence = false;
  for (let start = 0; start < s.length; ) {
    let end = s.indexOf("\n", start);
    if (end < 0) end = s.length;
    if (end === start) {
      lastEmpty = true;
      if (!inFence) prev = "empty";
      start = end + 1;
      continue;
    }
    const from = start;
    start = end + 1;
    if (inFence) {
      lastEmpty = false;
      if (isFenceLine(s, from, end)) {
        inFence = false;
        prev = "fence";
      }
      continue;
    }
    const k = classify(s, from, end);
    if (k === "empty") {
      // A line of blanks outside a fence is an empty line.
      cut.push(from, end);
      lastEmpty = true;
      prev = "empty";
      continue;
    }
    let brk = false;
    if (prev !== "empty") {
      if (k === "fence" || k === "header" || k === "rule" || prev === "fence" || prev === "header" || prev === "rule") brk = true;
      else if ((k === "table") !== (prev === "table")) brk = true;
      else if ((k === "quote") !== (prev === "quote")) brk = k !== "def";
      else if (k === "list" && prev !== "list") brk = true;
      else if (k === "prose" && prev === "prose") brk = true;
      if (k === "def") brk = false;
      if (prev === "list" && k === "prose") brk = false;
    }
    if (brk && from > 0 && !lastEmpty) at.push(from);
    lastEmpty = false;
    if (k === "fence") inFence = true;
    prev = k;
  }
  if (!at.length && !cut.length) return s;
  let out = "";
  let last = 0;
  for (let i = 0, j = 0; i < at.length || j < cut.length; ) {
    if (j >= cut.length || (i < at.length && at[i] <= cut[j])) {
      out += s.slice(last, at[i]) + "\n";
      last = at[i++];
    } else {
      out += s.slice(last, cut[j]);
      last = cut[j + 1];
      j += 2;
    }
  }
  return out + s.slice(last);
}

function inlineFormats(s: string): string {
  // A run never reaches past the next marker of its kind, so a marker without
  // a partner costs only the text up to the next one.
  if (s.includes("~~")) s = s.replace(/~~(?=\S)((?:(?!~~)[\s\S])*?\S)~~/g, "<del>$1</del>");
  if (s.includes("==")) s = s.replace(/==(?=\S)([^=\n]*?\S)==/g, "<mark>$1</mark>");
  if (s.includes("*")) {
    s = s
      .replace(/\*\*\*(?=\S)([^*\n]*?\S)\*\*\*/g, "<strong><em>$1</em></strong>")
      .replace(/\*\*(?=\S)((?:(?!\*\*)[^\n])*?\S)\*\*/g, "<strong>$1</strong>");
  }
  if (s.includes("_")) {
    s = s.replace(/___(?=\S)([^_\n]*?\S)___/g, "<strong><em>$1</em></strong>").replace(/__(?=\S)([^_\n]*?\S)__/g, "<strong>$1</strong>");
  }
  if (s.includes("*")) s = s.replace(/(^|[^*\w])\*(?=\S)([^*\n]*?\S)\*(?!\*)/g, "$1<em>$2</em>");
  if (s.includes("_")) s = s.replace(/(^|[^_\w])_(?=\S)([^_\n]*?\S)_(?![_\w])/g, "$1<em>$2</em>");
  return s;
}

function safeUrl(url: string): string {
  const u = url.trim();
  return /^\s*(javascript|data|vbscript):/i.test(u.replace(/[\u0000-\u0020]/g, "")) ? "#" : u;
}

function tableHtml(rows: string[]): string {
  const cells = (r: string) =>
    r
      .trim()
      .replace(/^\|/, "")
      .replace(/\|$/, "")
      .split("|")
      .map((c) => c.trim())
      .filter((c) => c !== "");
  const head = cells(rows[0]);
  let html = '<div class="md-table-wrap"><table><thead><tr>' + head.map((c) => "<th>" + c + "</th>").join("") + "</tr></thead><tbody>";
  for (const r of rows.slice(2)) html += "<tr>" + cells(r).map((c) => "<td>" + c + "</td>").join("") + "</tr>";
  return html + "</tbody></table></div>";
}

function tables(s: string, blocks: Store): string {
  const lines = s.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (/^\s*\|/.test(lines[i]) && i + 1 < lines.length && /^[\s|:-]+$/.test(lines[i + 1]) && lines[i + 1].includes("-") && lines[i + 1].includes("|")) {
      const rows = [lines[i], lines[i + 1]];
      let j = i + 2;
      while (j < lines.length && /^\s*\|/.test(lines[j])) rows.push(lines[j++]);
      out.push(blocks.put(tableHtml(rows)));
      i = j - 1;
    } else out.push(lines[i]);
  }
  return out.join("\n");
}

function quotes(s: string): string {
  const lines = s.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (!/^\s*>/.test(lines[i])) {
      out.push(lines[i]);
      continue;
    }
    let html = "";
    let depth = 0;
    while (i < lines.length && /^\s*>/.test(lines[i])) {
      const m = /^\s*((?:>\s?)+)(.*)$/.exec(lines[i])!;
      let d = 0;
      for (const ch of m[1]) if (ch === ">") d++;
      d = Math.min(d, MAX_QUOTE_DEPTH);
      while (depth < d) (html += "<blockquote>"), depth++;
      while (depth > d) (html += "</blockquote>"), depth--;
      html += m[2] + "\n";
      i++;
    }
    while (depth > 0) (html += "</blockquote>"), depth--;
    i--;
    out.push(html.replace(/\n(?=<\/blockquote>)/g, "").replace(/\n/g, "<br>"));
  }
  return out.join("\n");
}

function definitions(s: string): string {
  const lines = s.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (i + 1 < lines.length && lines[i].trim() && classify(lines[i]) === "prose" && /^:\s/.test(lines[i + 1])) {
      let html = "";
      while (i + 1 < lines.length && lines[i].trim() && /^:\s/.test(lines[i + 1])) {
        html += "<dt>" + lines[i].trim() + "</dt>";
        i++;
        while (i < lines.length && /^:\s/.test(lines[i])) html += "<dd>" + lines[i].replace(/^:\s+/, "") + "</dd>", i++;
      }
      i--;
      const last = out[out.length - 1];
      if (last && last.endsWith("</dl>")) out[out.length - 1] = last.slice(0, -5) + html + "</dl>";
      else out.push("<dl>" + html + "</dl>");
    } else out.push(lines[i]);
  }
  return out.join("\n");
}

function lists(s: string): string {
  const lines = s.split("\n");
  const out: string[] = [];
  let kind: "ul" | "ol" | null = null;
  let buf = "";
  const flush = () => {
    if (kind) out.push("<" + kind + ">" + buf + "</" + kind + ">");
    kind = null;
    buf = "";
  };
  for (const line of lines) {
    const c = line.trimStart()[0];
    if (c === undefined || !(c === "-" || c === "*" || c === "+" || (c >= "0" && c <= "9"))) {
      flush();
      out.push(line);
      continue;
    }
    const task = /^\s*[-*]\s+\[([ xX])\]\s+(.*)$/.exec(line);
    const ul = /^\s*[-*+]\s+(.*)$/.exec(line);
    const ol = /^\s*(\d{1,3})[.)]\s+(.*)$/.exec(line);
    const k = task || ul ? "ul" : ol ? "ol" : null;
    if (!k) {
      flush();
      out.push(line);
      continue;
    }
    if (kind !== k) flush();
    kind = k;
    if (task) buf += '<li class="task"><input type="checkbox" disabled' + (task[1] !== " " ? " checked" : "") + "> " + task[2] + "</li>";
    else if (ul) buf += "<li>" + ul[1] + "</li>";
    else buf += "<li>" + ol![2] + "</li>";
  }
  flush();
  return out.join("\n");
}

const BLOCK_START = /^<(h[1-4]|ul|ol|table|blockquote|hr|dl|div|details|pre|p|li)\b/i;
const INLINE_TAGS = new Set(["strong", "em", "b", "i", "code", "a", "del", "ins", "mark", "sup", "sub", "kbd", "span", "img", "br", "small"]);

function paragraphs(s: string, blockRe: RegExp): string {
  return s
    .split(/\n{2,}/)
    .map((piece) => {
      const p = piece.trim();
      if (!p) return "";
      // Patterns only where the first character allows them: this runs on every paragraph.
      // A protected block or a marker of a card stays a block of its own.
      if ((p.startsWith(PH_OPEN) || p.startsWith(OWN_OPEN)) && blockRe.test(p) && p.replace(blockRe, "").trim() === "") return p;
      if (p.startsWith("<")) {
        if (BLOCK_START.test(p)) return p;
        const tag = /^<([a-zA-Z][a-zA-Z0-9]*)/.exec(p);
        if (tag && !INLINE_TAGS.has(tag[1].toLowerCase())) return p;
      }
      return "<p>" + (p.includes("\n") ? p.split("\n").join("<br>") : p) + "</p>";
    })
    .filter(Boolean)
    .join("\n");
}

/** Blank and tab characters at the end of a line, counted without a pattern. */
function trailingBlanks(line: string, end = line.length): number {
  let e = end;
  while (e > 0 && (line[e - 1] === " " || line[e - 1] === "\t")) e--;
  return e;
}

/**
 * Fenced code blocks, line by line: an opening line of "```" and an info
 * text, then up to the first line that ends in "```" (what stands before
 * those closing marks on that line belongs to the body). A fence without a
 * closing line stays text, and so does everything after it.
 */
function fencedBlocks(s: string, card: (info: string, body: string) => string): string {
  if (!s.includes("```")) return s;
  const lines = s.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^[ \t]*```([^`]*)$/.exec(lines[i]);
    let close = -1;
    let tail = "";
    if (open) {
      for (let j = i + 1; j < lines.length; j++) {
        const e = trailingBlanks(lines[j]);
        if (e >= 3 && lines[j].startsWith("```", e - 3)) {
          close = j;
          tail = lines[j].slice(0, trailingBlanks(lines[j], e - 3));
          break;
        }
      }
    }
    if (!open || close < 0) {
      if (open) return out.concat(lines.slice(i)).join("\n");
      out.push(lines[i]);
      continue;
    }
    const between = lines.slice(i + 1, close);
    if (tail) between.push(tail);
    out.push(card(open[1], between.join("\n")));
    i = close;
  }
  return out.join("\n");
}

/**
 * Markup past this many elements, at fewer than DENSE_CHARS characters of
 * text per element, is not prose: the text is shown as it was written. The
 * sanitiser applies the same rule to what the renderer writes.
 */
export const DENSE_FROM = 20_000;
export const DENSE_CHARS = 10;

class TooDense extends Error {}

/**
 * The rendering in its two parts, or null when the text's markup is too
 * dense to draw. The page sanitises the markup and only then puts the own
 * elements where their markers stand (chat/sanitize.ts).
 */
export function mdToParts(input: string): Rendered | null {
  const text = String(input ?? "");
  try {
    return render(text);
  } catch (e) {
    if (e instanceof TooDense) return null;
    return { html: "<pre>" + escHtml(text) + "</pre>", own: [] };
  }
}

/** The own elements written into the markup in place of their markers. */
function joinParts(r: Rendered): string {
  return r.own.length ? r.html.replace(OWN_MARKER, (_, n: string) => r.own[Number(n)] ?? "") : r.html;
}

/**
 * The whole rendering as one text, for tests and measurements: the page
 * never inserts it, since markup of the text could hold a marker inside a
 * tag of its own.
 */
export function mdToHtml(input: string): string {
  const r = mdToParts(input);
  return r ? joinParts(r) : plainHtml(String(input ?? ""));
}

/**
 * Stops a rendering whose protected pieces alone already make it too dense,
 * before the later passes spend time on them.
 */
function checkDensity(src: string, blocks: Store, code: Store, inline: Store, own: OwnStore, lines = 0): void {
  const elements = blocks.tags + code.tags + inline.tags + own.tags + lines;
  if (elements > DENSE_FROM && elements * DENSE_CHARS > src.length) throw new TooDense();
}

/**
 * Lines with something other than blanks on them. Once code blocks and
 * inline HTML stand in placeholders, each such line becomes at least one
 * element (a list item, a row, a line break in a paragraph).
 */
function filledLines(s: string): number {
  let n = 0;
  let filled = false;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 10) {
      if (filled) n++;
      filled = false;
    } else if (c !== 32 && c !== 9) filled = true;
  }
  return filled ? n + 1 : n;
}

function render(src: string): Rendered {
  let s = src.replace(/\r\n?/g, "\n");
  // 1. an unclosed fence is closed
  if (fenceMarks(s) % 2 === 1) s += "\n```";
  // 2-3. terminal escapes, control characters, pathological runs
  s = cutRuns(s.replace(ANSI_RE, "").replace(CTRL_RE, ""));
  if (fenceMarks(s) % 2 === 1) s += "\n```";
  // 4. dangerous HTML outside code fences
  // Every pattern of the pass starts at a "<" or a script address: a text without them is not cut into parts.
  if (s.includes("<") || /javascript:/i.test(s)) s = outsideFences(s, neutralise);
  // 5-6. step and block breaks
  s = stepBreaks(s);
  s = blockBreaks(s);

  const blocks = new Store("B");
  const code = new Store("C");
  const escs = new Store("E");
  const inline = new Store("H");
  const own = new OwnStore();

  // 8. code fences become cards; inline code is protected from the other passes
  s = fencedBlocks(s, (info, body) => {
    if (own.tags > DENSE_FROM) checkDensity(src, blocks, code, inline, own);
    const lang = info.trim().split(/\s+/)[0] ?? "";
    const l = lang.toLowerCase();
    const kind = Object.hasOwn(FENCE_KINDS, l) ? FENCE_KINDS[l] : "code";
    if (kind === "diff") return own.put("K", renderDiffCard(body));
    if (kind === "terminal") return own.put("K", renderTerminalCard(l, body));
    if (kind === "diagram") return own.put("K", '<pre class="mermaid-pre">' + escHtml(body) + "</pre>");
    return own.put("K", renderCodeCard(lang, body));
  });
  // A text of inline code by the thousand is found too dense as soon as it is.
  const inlineCode = (_: string, body: string) => {
    if (code.tags > DENSE_FROM) checkDensity(src, blocks, code, inline, own);
    return code.put("<code>" + escHtml(body) + "</code>");
  };
  s = eachMatch(s, /```([^`\n]*)```/g, inlineCode);
  s = eachMatch(s, /`([^`\n]+)`/g, inlineCode);
  checkDensity(src, blocks, code, inline, own);
  // 7. backslash escapes
  s = backslashEscapes(s, escs);
  // 9. comments
  s = strayAngles(dropComments(s));
  // 10. inline HTML that passes unchanged
  s = replaceElements(s, /<(details|summary|span|div|a|del|ins|kbd|mark|sup|sub)\b/gi, (name) => new RegExp("</" + name + ">", "gi"), (m) => inline.put(m));
  s = replaceElements(s, /<(br|hr|img)\b/gi, null, (m) => inline.put(m));
  checkDensity(src, blocks, code, inline, own, src.length < DENSE_FROM * DENSE_CHARS ? 0 : filledLines(s));
  // 11. footnotes
  // The page's elements are found by id, so a reference and its note are tied
  // by the data attributes of the renderer's own links instead.
  const notes: Array<{ name: string; text: string }> = [];
  const noteAt = new Map<string, number>();
  if (s.includes("[^")) s = s.replace(/^\[\^([^\]\s]+)\]:[ \t]*(.*)$/gm, (_, name, text) => {
    notes.push({ name, text });
    if (!noteAt.has(name)) noteAt.set(name, notes.length);
    return "";
  });
  let refs = 0;
  if (notes.length) s = noteRefs(s, (m, name) => {
    const n = noteAt.get(name);
    if (n === undefined) return m;
    return ++refs > MAX_NOTE_REFS ? null : own.put("R", `<sup class="fn-ref" data-note="${n}"><a href="#" data-note-ref="${n}">${n}</a></sup>`);
  });
  // 12-13. rules and headers
  s = ruleLines(s, () => blocks.put("<hr>"));
  if (s.includes("# ")) {
    s = s.replace(/^(#{1,4}) (.*)$/gm, (_, hashes: string, text: string) => "<h" + hashes.length + ">" + text.trim() + "</h" + hashes.length + ">");
    s = s.replace(/^#{5,6} (.*)$/gm, "<h4>$1</h4>");
  }
  // 14-18. tables, quotes, definitions, task items and lists
  // Each line pass runs only when a line could start its construct.
  if (/^[^\S\n]*\|/m.test(s)) s = tables(s, blocks);
  if (/^[^\S\n]*>/m.test(s)) s = quotes(s);
  if (/\n:\s/.test(s)) s = definitions(s);
  if (/^[^\S\n]*([-*+]|\d)/m.test(s)) s = lists(s);
  // 19. images and links
  // Labels and addresses hold no brackets, so each candidate ends at the next one.
  s = s.replace(/!\[([^[\]]*)\]\(([^)[\]\s]*)(?:\s+"[^"]*")?\)/g, (_, alt, url) => inline.put(`<img src="${escHtml(safeUrl(url))}" alt="${escHtml(alt)}" loading="lazy">`));
  s = s.replace(/\[([^[\]]+)\]\(([^)[\]\s]*)(?:\s+"[^"]*")?\)/g, (_, label, url) => `<a href="${escHtml(safeUrl(url))}" target="_blank" rel="noopener noreferrer">${label}</a>`);
  checkDensity(src, blocks, code, inline, own);
  // 20. inline formats
  s = inlineFormats(s);
  // 21. escapes and inline HTML back; footnotes appended
  s = escs.restore(inline.restore(s));
  if (notes.length) {
    s +=
      "\n\n" +
      blocks.put(
        '<div class="footnotes"><hr><ol>' +
          notes.map((n, i) => `<li>${escs.restore(inline.restore(inlineFormats(n.text)))} ${own.put("R", `<a href="#" class="fn-back" data-note-back="${i + 1}">↩</a>`)}</li>`).join("") +
          "</ol></div>",
      );
  }
  // 22. paragraphs
  s = paragraphs(s, new RegExp("^(?:" + PH_OPEN + "B\\d+" + PH_CLOSE + "|" + OWN_OPEN + "K\\d+" + OWN_CLOSE + ")"));
  // 23. protected blocks back; the renderer's own elements stay markers.
  // A block made before the inline passes (a table) brings its cells' inline
  // code, HTML and escapes back with it.
  s = code.restore(s);
  s = blocks.restore(s);
  s = code.restore(escs.restore(inline.restore(s)));
  return { html: s.replace(new RegExp("[" + PH_OPEN + PH_CLOSE + "]", "g"), ""), own: own.items };
}

/**
 * Appends closers for constructs left open at the end of a streaming text,
 * so that the live rendering has the form of the finished one.
 */
export function closeUnclosedConstructs(text: string): string {
  const fences = fenceMarks(text);
  if (fences % 2 === 1) return text + "\n```";
  const blank = (m: string) => " ".repeat(m.length);
  let t = text.replace(/```[\s\S]*?```/g, blank).replace(/`[^`\n]*`/g, blank);
  const owed: Array<{ at: number; closer: string }> = [];
  const lastTick = t.lastIndexOf("`");
  if (lastTick >= 0) {
    owed.push({ at: lastTick, closer: "`" });
    t = t.slice(0, lastTick) + blank(t.slice(lastTick));
  }
  t = t.replace(/^([ \t]*)\* /gm, (m, sp) => sp + "  ").replace(/^[ \t]*\*\*\*[ \t]*$/gm, blank);
  const isOpener = (i: number, len: number) => (i === 0 || /\s/.test(t[i - 1])) && i + len < t.length && !/\s/.test(t[i + len]);
  const scan = (re: RegExp, len: number, closer: string) => {
    const pos: number[] = [];
    for (const m of t.matchAll(re)) pos.push(m.index!);
    if (pos.length % 2 === 1 && isOpener(pos[pos.length - 1], len)) owed.push({ at: pos[pos.length - 1], closer });
  };
  scan(/\*\*/g, 2, "**");
  scan(/(?<!\*)\*(?!\*)/g, 1, "*");
  scan(/~~/g, 2, "~~");
  const link = t.lastIndexOf("](");
  if (link >= 0 && t.indexOf(")", link) < 0) owed.push({ at: link, closer: ")" });
  owed.sort((a, b) => b.at - a.at);
  return text + owed.map((o) => o.closer).join("");
}

/** Where the fence left open at the end of the text starts, or -1 when every fence is closed. */
export function openFence(text: string): number {
  let count = 0;
  let last = -1;
  for (let p = text.indexOf("```"); p >= 0; p = text.indexOf("```", p + 3)) {
    count++;
    last = p;
  }
  return count % 2 === 1 ? last : -1;
}

/**
 * Where a long unfinished tail without a fence left open may be cut: after
 * its last line break outside a code fence, else after its last blank
 * outside one, else (one unbroken word without fences) before its last few
 * characters; 0 when there is no such place. One pass over the text.
 */
export function liveCut(text: string): number {
  let lastBreak = -1;
  let lastBlank = -1;
  let inFence = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 96 && text.startsWith("```", i)) {
      inFence = !inFence;
      i += 2;
    } else if (!inFence && c === 10) lastBreak = i;
    else if (!inFence && c === 32) lastBlank = i;
  }
  if (lastBreak > 0) return lastBreak + 1;
  if (lastBlank > 0) return lastBlank + 1;
  if (text.includes("```")) return 0;
  let cut = Math.max(0, text.length - 64);
  const c = text.charCodeAt(cut);
  if (c >= 0xdc00 && c <= 0xdfff) cut--;
  return cut;
}

/**
 * End of the last block that closed at a blank line outside a code fence,
 * looked for from `from` (a place outside any fence); 0 when none. One pass.
 */
export function stableSplit(text: string, from = 0): number {
  let last = -1;
  let inFence = false;
  for (let i = from; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 96 && text.startsWith("```", i)) {
      inFence = !inFence;
      i += 2;
    } else if (!inFence && c === 10 && text.charCodeAt(i + 1) === 10) last = i;
  }
  return last > 0 ? last + 2 : 0;
}
