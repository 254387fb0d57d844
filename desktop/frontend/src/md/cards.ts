// Cards for fenced blocks: code, diff, commands and terminal. A card shows
// its text with every character that shows nothing (an invisible or control
// character, a wide run of blanks inside a line) as a mark; each mark names
// the characters it stands for, so what the copy button copies is what the
// card shows (chat/card-copy.ts). Lines are elements of class "line" where
// the card draws them apart; signs such as the "›" before output are drawn
// by the style sheet and are no part of the text.
import { escHtml } from "./escape";
import { markedParts, shownName } from "../core/invisible";
import { counted, type Forms } from "../core/plural";

const LINES: Forms = ["строка", "строки", "строк"];
const MORE_LINES: Forms = ["строку", "строки", "строк"];
/** Output lines a terminal card shows before its toggle. */
const OUTPUT_SHOWN = 5;
/** A card of more lines than this is folded to its first ones. */
const FOLD_OVER = 12;

/** The card's text as it is shown: escaped, each mark an element that names the character it stands for and how many. */
function shown(s: string): string {
  let html = "";
  for (const p of markedParts(s)) {
    if (p.mark === undefined) html += escHtml(p.text);
    else html += `<span class="inv" data-c="${p.text.codePointAt(0)!.toString(16)}" data-n="${[...p.text].length}">${escHtml(p.mark)}</span>`;
  }
  return html;
}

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
      `<pre><code>${head}<span class="fold-mark" aria-hidden="true">\n...</span></code><code class="code-rest">\n${rest}</code></pre>` +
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
      return `<span class="line ${cls}${i >= 8 ? " hidden-line" : ""}">${shown(l)}</span>`;
    })
    .join("");
  return (
    `<div class="diff-card" data-full="${escHtml(text)}"><div class="card-head"><span class="lang">${escHtml(shownName(name))}</span>` +
    `<span class="counts"><span class="a">+${add}</span> <span class="d">−${del}</span></span>${COPY}</div>` +
    `<pre><code>${body}</code></pre>${lines.length > 8 ? toggle(lines.length - 8) : ""}</div>`
  );
}

/**
 * A fence of commands. Every line of a `bash` fence is a command: each is
 * shown whole, wrapped to the card's width, never cut or drawn as output. A
 * `terminal` fence is a command and what it printed: the command likewise,
 * then the output after "›" signs, its first lines only until the toggle.
 */
export function renderTerminalCard(lang: string, text: string): string {
  const lines = text.replace(/\n+$/, "").split("\n");
  const head = `<div class="card-head"><span class="lang">${escHtml(shownName(lang))}</span>${COPY}</div>`;
  const command = (l: string) => `<span class="line cmd">${shown(l)}</span>`;
  if (lang.toLowerCase() !== "terminal") {
    const fold = lines.length > FOLD_OVER;
    const tog = fold ? `<button type="button" class="card-toggle" data-act="toggle-code">Показать всё</button>` : "";
    return `<div class="term-card${fold ? " collapsible" : ""}" data-full="${escHtml(text)}">${head}<pre><code>${lines.map(command).join("")}</code></pre>${tog}</div>`;
  }
  const out = lines.slice(1);
  const body = out.map((l, i) => `<span class="line${i >= OUTPUT_SHOWN ? " hidden-line" : ""}"><span class="prompt"></span>${shown(l)}</span>`).join("");
  const hidden = out.length - OUTPUT_SHOWN;
  return `<div class="term-card" data-full="${escHtml(text)}">${head}<pre><code>${command(lines[0] ?? "")}${body}</code></pre>${hidden > 0 ? toggle(hidden) : ""}</div>`;
}
