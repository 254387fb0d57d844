// Our Markdown renderer for the model's sloppy text: a fixed order of passes,
// protected pieces kept in placeholders. Its output always goes through the
// sanitiser before it reaches the page.
import { escHtml } from "./escape";
import { renderCodeCard, renderDiffCard, renderTerminalCard } from "./cards";

export { escHtml } from "./escape";
export { renderDiffCard, renderTerminalCard } from "./cards";

const PH_OPEN = "\u0002";
const PH_CLOSE = "\u0003";

class Store {
  items: string[] = [];
  private re: RegExp;
  constructor(private kind: string) {
    this.re = new RegExp(PH_OPEN + kind + "(\\d+)" + PH_CLOSE, "g");
  }
  put(html: string): string {
    this.items.push(html);
    return PH_OPEN + this.kind + (this.items.length - 1) + PH_CLOSE;
  }
  restore(text: string, depth = 0): string {
    if (!this.items.length || !text.includes(PH_OPEN + this.kind)) return text;
    // Restored pieces may hold placeholders of their own kind (a link label with inline HTML).
    return text.replace(this.re, (_, n) => {
      const v = this.items[Number(n)] ?? "";
      return depth < 3 && v.includes(PH_OPEN + this.kind) ? this.restore(v, depth + 1) : v;
    });
  }
}

const ANSI_RE = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)/g;
const CTRL_RE = /[\u0000-\u0008\u000b-\u001f\u007f]/g;
const RUN_RE = /([`*_{}[\]()|#~>!+-])\1{7,}/g;
const FENCE_SPLIT = /(```[\s\S]*?```)/;

/** Applies fn to the parts of the text outside code fences. */
function outsideFences(text: string, fn: (s: string) => string): string {
  return text
    .split(FENCE_SPLIT)
    .map((part, i) => (i % 2 === 1 ? part : fn(part)))
    .join("");
}

function outsideInlineCode(text: string, fn: (s: string) => string): string {
  return text
    .split(/(`[^`\n]+`)/)
    .map((part, i) => (i % 2 === 1 ? part : fn(part)))
    .join("");
}

const DANGER = "script|style|iframe|object|embed|base|link|meta|title|form";

function neutralise(s: string): string {
  return s
    .replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, (_, tag) => "&lt;" + tag + "&gt;[blocked]")
    .replace(new RegExp("</(" + DANGER + ")\\s*>", "gi"), (_, tag) => "&lt;/" + tag + "&gt;")
    .replace(new RegExp("<(" + DANGER + "|svg|math)\\b[^>]*>", "gi"), (_, tag) => "&lt;" + tag + "&gt;[blocked]")
    .replace(/(<[^>]*?)[\s/]on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, (m, pre) => {
      // Repeat until no handler is left inside this tag.
      let tag = m;
      let prev = "";
      while (tag !== prev) {
        prev = tag;
        tag = tag.replace(/[\s/]on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, "");
      }
      return tag.startsWith(pre) ? tag : pre;
    })
    .replace(/\b(href|src)\s*=\s*(["']?)\s*javascript:[^"'>\s]*\2/gi, '$1="#"');
}

function stepBreaks(s: string): string {
  return outsideFences(s, (part) =>
    outsideInlineCode(part, (p) =>
      p.replace(/([^\n])[ \t]*((?:Шаги?|Steps?)\s+\d)/g, "$1\n\n$2").replace(/([.!?])([А-ЯЁ])/g, "$1\n\n$2"),
    ),
  );
}

type LineKind = "fence" | "header" | "rule" | "table" | "quote" | "def" | "list" | "prose" | "empty";

function classify(line: string): LineKind {
  if (!line.trim()) return "empty";
  if (/^\s*```/.test(line)) return "fence";
  if (/^#{1,6}\s/.test(line)) return "header";
  if (/^ {0,3}([-*_])( *\1){2,} *$/.test(line)) return "rule";
  if (/^\s*\|/.test(line)) return "table";
  if (/^\s*>/.test(line)) return "quote";
  if (/^:\s/.test(line)) return "def";
  if (/^\s*([-*+]|\d{1,3}[.)])\s/.test(line)) return "list";
  return "prose";
}

function blockBreaks(s: string): string {
  const out: string[] = [];
  let prev: LineKind = "empty";
  let inFence = false;
  for (const line of s.split("\n")) {
    if (inFence) {
      out.push(line);
      if (/^\s*```/.test(line)) {
        inFence = false;
        prev = "fence";
      }
      continue;
    }
    const k = classify(line);
    if (k === "empty") {
      out.push("");
      prev = "empty";
      continue;
    }
    let brk = false;
    if (prev !== "empty") {
      if (k === "fence" || k === "header" || k === "rule" || prev === "fence" || prev === "header" || prev === "rule") brk = true;
      else if ((k === "table") !== (prev === "table")) brk = true;
      else if ((k === "quote") !== (prev === "quote")) brk = k !== "def";
      else if (k === "list" && prev !== "list") brk = prev !== "def" ? true : true;
      else if (k === "prose" && prev === "prose") brk = true;
      if (k === "def") brk = false;
      if (prev === "list" && k === "prose") brk = false;
    }
    if (brk && out.length && out[out.length - 1] !== "") out.push("");
    out.push(line);
    if (k === "fence") inFence = true;
    prev = k;
  }
  return out.join("\n");
}

function inlineFormats(s: string): string {
  if (s.includes("~~")) s = s.replace(/~~(?=\S)([\s\S]*?\S)~~/g, "<del>$1</del>");
  if (s.includes("==")) s = s.replace(/==(?=\S)([^=\n]*?\S)==/g, "<mark>$1</mark>");
  if (s.includes("*")) {
    s = s
      .replace(/\*\*\*(?=\S)([^*\n]*?\S)\*\*\*/g, "<strong><em>$1</em></strong>")
      .replace(/\*\*(?=\S)([^\n]*?\S)\*\*/g, "<strong>$1</strong>");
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
      const d = (m[1].match(/>/g) ?? []).length;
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
      if (blockRe.test(p.replace(/^\s+/, "")) && p.replace(blockRe, "").trim() === "") return p;
      if (BLOCK_START.test(p)) return p;
      const tag = /^<([a-zA-Z][a-zA-Z0-9]*)/.exec(p);
      if (tag && !INLINE_TAGS.has(tag[1].toLowerCase())) return p;
      return "<p>" + p.replace(/\n/g, "<br>") + "</p>";
    })
    .filter(Boolean)
    .join("\n");
}

export function mdToHtml(input: string): string {
  try {
    return render(String(input ?? ""));
  } catch {
    return "<pre>" + escHtml(String(input ?? "")) + "</pre>";
  }
}

function render(src: string): string {
  let s = src.replace(/\r\n?/g, "\n");
  // 1. an unclosed fence is closed
  if ((s.match(/```/g) ?? []).length % 2 === 1) s += "\n```";
  // 2-3. terminal escapes, control characters, pathological runs
  s = s.replace(ANSI_RE, "").replace(CTRL_RE, "").replace(RUN_RE, "$1$1$1");
  if ((s.match(/```/g) ?? []).length % 2 === 1) s += "\n```";
  // 4. dangerous HTML outside code fences
  s = outsideFences(s, neutralise);
  // 5-6. step and block breaks
  s = stepBreaks(s);
  s = blockBreaks(s);

  const blocks = new Store("B");
  const code = new Store("C");
  const escs = new Store("E");
  const inline = new Store("H");

  // 8. code fences become cards; inline code is protected from the other passes
  s = s.replace(/^[ \t]*```[ \t]*([^\n`]*)\n([\s\S]*?)\n?[ \t]*```[ \t]*$/gm, (_, info: string, body: string) => {
    const lang = info.trim().split(/\s+/)[0] ?? "";
    const l = lang.toLowerCase();
    if (l === "diff") return blocks.put(renderDiffCard(body));
    if (l === "terminal" || l === "bash") return blocks.put(renderTerminalCard(l, body));
    if (l === "mermaid") return blocks.put('<pre class="mermaid-pre">' + escHtml(body) + "</pre>");
    return blocks.put(renderCodeCard(lang, body));
  });
  s = s.replace(/```([^`\n]*)```/g, (_, body) => code.put("<code>" + escHtml(body) + "</code>"));
  s = s.replace(/`([^`\n]+)`/g, (_, body) => code.put("<code>" + escHtml(body) + "</code>"));
  // 7. backslash escapes
  s = s.replace(/\\([\\`*_{}[\]()#+\-.!|>~])/g, (_, ch) => escs.put(escHtml(ch)));
  // 9. comments
  s = s.replace(/<!--[\s\S]*?-->/g, "");
  // 10. inline HTML that passes unchanged
  s = s.replace(/<(details|summary|span|div|a|del|ins|kbd|mark|sup|sub)\b[^>]*>[\s\S]*?<\/\1>/gi, (m) => inline.put(m));
  s = s.replace(/<(br|hr|img)\b[^>]*\/?>/gi, (m) => inline.put(m));
  // 11. footnotes
  const notes: Array<{ name: string; text: string }> = [];
  s = s.replace(/^\[\^([^\]\s]+)\]:[ \t]*(.*)$/gm, (_, name, text) => {
    notes.push({ name, text });
    return "";
  });
  s = s.replace(/\[\^([^\]\s]+)\]/g, (m, name) => {
    const i = notes.findIndex((n) => n.name === name);
    return i < 0 ? m : `<sup class="fn-ref"><a href="#fn-${i + 1}" id="fnref-${i + 1}">${i + 1}</a></sup>`;
  });
  // 12-13. rules and headers
  s = s.replace(/^(?:---|\*\*\*)$/gm, () => blocks.put("<hr>"));
  s = s.replace(/^(#{1,4}) (.*)$/gm, (_, hashes: string, text: string) => "<h" + hashes.length + ">" + text.trim() + "</h" + hashes.length + ">");
  s = s.replace(/^#{5,6} (.*)$/gm, "<h4>$1</h4>");
  // 14-18. tables, quotes, definitions, task items and lists
  s = tables(s, blocks);
  s = quotes(s);
  s = definitions(s);
  s = lists(s);
  // 19. images and links
  s = s.replace(/!\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/g, (_, alt, url) => inline.put(`<img src="${escHtml(safeUrl(url))}" alt="${escHtml(alt)}" loading="lazy">`));
  s = s.replace(/\[([^\]]+)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/g, (_, label, url) => `<a href="${escHtml(safeUrl(url))}" target="_blank" rel="noopener noreferrer">${label}</a>`);
  // 20. inline formats
  s = inlineFormats(s);
  // 21. escapes and inline HTML back; footnotes appended
  s = escs.restore(inline.restore(s));
  if (notes.length) {
    s +=
      "\n\n" +
      blocks.put(
        '<div class="footnotes"><hr><ol>' +
          notes.map((n, i) => `<li id="fn-${i + 1}">${inlineFormats(escs.restore(n.text))} <a href="#fnref-${i + 1}">↩</a></li>`).join("") +
          "</ol></div>",
      );
  }
  // 22. paragraphs
  s = paragraphs(s, new RegExp("^" + PH_OPEN + "B\\d+" + PH_CLOSE));
  // 23. protected blocks back
  s = code.restore(s);
  s = blocks.restore(s);
  return s.replace(new RegExp("[" + PH_OPEN + PH_CLOSE + "]", "g"), "");
}

/**
 * Appends closers for constructs left open at the end of a streaming text,
 * so that the live rendering has the form of the finished one.
 */
export function closeUnclosedConstructs(text: string): string {
  const fences = (text.match(/```/g) ?? []).length;
  if (fences % 2 === 1) return text + "\n```";
  const blank = (m: string) => " ".repeat(m.length);
  let t = text.replace(/```[\s\S]*?```/g, blank).replace(/`[^`\n]*`/g, blank);
  const owed: Array<{ at: number; closer: string }> = [];
  const lastTick = t.lastIndexOf("`");
  if (lastTick >= 0) {
    owed.push({ at: lastTick, closer: "`" });
    t = t.slice(0, lastTick) + blank(t.slice(lastTick));
  }
  t = t.replace(/^(\s*)\* /gm, (m, sp) => sp + "  ").replace(/^\s*\*\*\*\s*$/gm, blank);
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
