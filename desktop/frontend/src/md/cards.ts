// Cards for fenced blocks: code, diff and terminal. A card shows its text
// with every invisible format character as a mark (a copied command is the
// command the card showed) and keeps the text itself for its copy button.
import { escHtml, shortenMiddle } from "./escape";
import { markInvisible, shownName } from "../core/invisible";
import { counted, type Forms } from "../core/plural";

const LINES: Forms = ["строка", "строки", "строк"];
const MORE_LINES: Forms = ["строку", "строки", "строк"];

/** The card's text as it is shown, escaped. */
const shown = (s: string) => escHtml(markInvisible(s));

const COPY = '<button type="button" class="copy-btn" data-act="copy">Копировать</button>';

function toggle(hidden: number): string {
  return `<button type="button" class="card-toggle" data-act="toggle">Показать ещё ${counted(hidden, MORE_LINES)}</button>`;
}

export function renderCodeCard(lang: string, code: string): string {
  const label = escHtml(shownName(lang) || "code");
  const lines = code.split("\n");
  const full = escHtml(code);
  if (lines.length > 30 && lang.toLowerCase() !== "html") {
    const head = shown(lines.slice(0, 20).join("\n"));
    const rest = shown(lines.slice(20).join("\n"));
    const more = lines.length - 20;
    return (
      `<div class="code-card" data-full="${full}"><div class="card-head"><span class="lang">${label}</span>${COPY}</div>` +
      `<pre><code>${head}\n...</code><code class="code-rest">\n${rest}</code></pre>` +
      `<div class="more-note">ещё ${counted(more, LINES)} — <a href="#" data-act="expand">показать полностью</a></div></div>`
    );
  }
  const body = `<pre><code>${shown(code)}</code></pre>`;
  const tog = lines.length > 12 ? `<button type="button" class="card-toggle" data-act="toggle-code">Показать всё</button>` : "";
  return `<div class="code-card${lines.length > 12 ? " collapsible" : ""}" data-full="${full}"><div class="card-head"><span class="lang">${label}</span>${COPY}</div>${body}${tog}</div>`;
}

export function renderDiffCard(text: string): string {
  const lines = text.replace(/\n+$/, "").split("\n");
  const skip = (l: string) => !l.trim() || l.startsWith("@@") || l.startsWith("+") || l.startsWith("-");
  const name = lines.slice(0, 3).find((l) => !skip(l)) ?? "diff";
  let add = 0;
  let del = 0;
  for (const l of lines) {
    if (l.startsWith("+") && !l.startsWith("+++")) add++;
    else if (l.startsWith("-") && !l.startsWith("---")) del++;
  }
  const body = lines
    .map((l, i) => {
      const cls = l.startsWith("@@") ? "hunk" : l.startsWith("+") && !l.startsWith("+++") ? "add" : l.startsWith("-") && !l.startsWith("---") ? "del" : "ctx";
      return `<span class="${cls}${i >= 8 ? " hidden-line" : ""}">${shown(l) || " "}</span>`;
    })
    .join("");
  return (
    `<div class="diff-card" data-full="${escHtml(text)}"><div class="card-head"><span class="lang">${escHtml(shownName(name))}</span>` +
    `<span class="counts"><span class="a">+${add}</span> <span class="d">−${del}</span></span>${COPY}</div>` +
    `<pre><code>${body}</code></pre>${lines.length > 8 ? toggle(lines.length - 8) : ""}</div>`
  );
}

export function renderTerminalCard(lang: string, text: string): string {
  const lines = text.replace(/\n+$/, "").split("\n");
  const cmd = lines[0] ?? "";
  const out = lines.slice(1);
  const body = out.map((l, i) => `<span class="line${i >= 5 ? " hidden-line" : ""}"><span class="prompt">›</span>${shown(l)}</span>`).join("");
  const command = markInvisible(cmd);
  return (
    `<div class="term-card" data-full="${escHtml(text)}"><div class="card-head"><span class="lang" title="${escHtml(command)}">$ ${escHtml(shortenMiddle(command, 60))}</span>${COPY}</div>` +
    (out.length ? `<pre><code>${body}</code></pre>` : "") +
    `${out.length > 5 ? toggle(lines.length - 5) : ""}</div>`
  );
}
