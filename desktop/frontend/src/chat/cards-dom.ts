// The work block of an answer and its tool cards.
import { h } from "../core/dom";
import { coreText, t } from "../core/i18n";
import { icon } from "../core/icons";
import { shortenMiddle } from "../md/escape";
import { renderDiffCard } from "../md/cards";
import { renderMarkdown, sanitizeOwn } from "./sanitize";
import { formatArgValue, labelTooltip, parseArgs, shownArgs, toolLabel } from "./tools";
import { cleanToolOutput, outputShape } from "./tool-output";
import type { ToolCall } from "./model";
import { markInvisible, shownName } from "../core/invisible";
import { fillName } from "../core/name-view";
import { counted, type Forms } from "../core/plural";

export type WorkState = "running" | "done" | "stopped" | "refused" | "failed";

const STATUS_TEXT: Record<WorkState, string> = { running: "делаю", done: "сделано", stopped: "остановлено", refused: t("tool.refused"), failed: t("tool.failed") };
const STATUS_ICON: Record<WorkState, string> = { running: "", done: "check", stopped: "stop", refused: "stop", failed: "warn" };

export function workBlock(state: WorkState, open: boolean): HTMLElement {
  const block = h("div", { class: "work" + (open ? " open" : ""), "data-state": state });
  const head = h("button", { class: "work-head", type: "button", "aria-expanded": String(open) });
  head.addEventListener("click", () => {
    const o = !block.classList.contains("open");
    block.classList.toggle("open", o);
    head.setAttribute("aria-expanded", String(o));
  });
  block.append(head, h("div", { class: "work-body" }, h("div", { class: "reasoning", hidden: true })));
  setWorkState(block, state);
  return block;
}

export function setWorkState(block: HTMLElement, state: WorkState): void {
  block.dataset.state = state;
  const head = block.querySelector<HTMLElement>(".work-head")!;
  const sign = state === "running" ? h("span", { class: "spinner" }) : icon(STATUS_ICON[state]);
  head.replaceChildren(h("span", { class: "work-status " + state }, sign, STATUS_TEXT[state]), h("span", { class: "grow", text: "Работа" }), icon("chevron", "ic chev"));
  if (state !== "running") {
    block.classList.remove("open");
    head.setAttribute("aria-expanded", "false");
  }
}

const SIGN: Record<string, { ic: string; tip: string; note?: string }> = {
  running: { ic: "", tip: "Выполняется" },
  done: { ic: "check", tip: "Готово" },
  skipped: { ic: "stop", tip: "Остановлено человеком", note: "остановлен человеком" },
  refused: { ic: "stop", tip: t("tool.refusedTip"), note: t("tool.refused") },
  failed: { ic: "warn", tip: t("tool.failedTip"), note: t("tool.failed") },
};

const ARGS: Forms = ["аргумент", "аргумента", "аргументов"];

/** Card states that a later frame never changes. */
const FINAL = new Set(["skipped", "refused", "failed"]);

export function renderToolCard(call: ToolCall, status: string, onStop?: (id: string) => void): HTMLElement {
  const name = call.function?.name ?? "";
  const args = parseArgs(call.function?.arguments);
  const card = h("div", { class: "tool-card", "data-id": call.id, "data-tool": name });
  // The label names files and addresses the model chose: shown as they are, not as they would read.
  const label = shownName(toolLabel(name, args));
  const head = h("div", { class: "tool-head" });
  head.append(h("span", { class: "tool-sign" }), fillName(h("span", { class: "label", title: shownName(labelTooltip(args)) || null }), label));
  head.append(h("span", { class: "skipnote", text: "остановлен человеком", hidden: true }));
  // The tool's own name is code: shown as it is, never read as a word.
  if (label !== name) head.append(h("span", { class: "tname", translate: "no", text: shownName(name) }));
  card.append(head);
  const shown = shownArgs(name, args);
  if (shown.length) {
    const box = h("div", { class: "tool-args" });
    shown.forEach(([k, v], i) => {
      const full = markInvisible(formatArgValue(v));
      // Argument names and values are the call's own text.
      const line = h("div", { class: "arg" + (i >= 4 ? " extra" : ""), translate: "no", hidden: i >= 4 }, h("span", { class: "k", text: shownName(k) }), h("span", { class: "v", text: shortenMiddle(full, 64), title: full.length > 64 && !full.includes("\n") ? full : null }));
      box.append(line);
    });
    if (shown.length > 4) {
      const more = h("button", { class: "more", type: "button", text: "Показать ещё " + counted(shown.length - 4, ARGS) });
      more.addEventListener("click", () => {
        for (const l of box.querySelectorAll<HTMLElement>(".extra")) l.hidden = false;
        more.remove();
      });
      box.append(more);
    }
    card.append(box);
  }
  setCardStatus(card, status, onStop);
  return card;
}

/** Updates a card's status; a skipped, refused or failed card keeps its state. */
export function setCardStatus(card: HTMLElement, status: string, onStop?: (id: string) => void): void {
  const was = card.dataset.status ?? "";
  const s = FINAL.has(was) ? was : status;
  card.dataset.status = s;
  const sign = card.querySelector<HTMLElement>(".tool-sign")!;
  const spec = SIGN[s] ?? SIGN.done;
  sign.className = "tool-sign " + s;
  sign.title = spec.tip;
  sign.replaceChildren(s === "running" ? h("span", { class: "spinner" }) : icon(spec.ic));
  const note = card.querySelector(".skipnote") as HTMLElement;
  note.hidden = !spec.note;
  note.textContent = spec.note ?? "";
  card.querySelector(".stop-step")?.remove();
  if (s === "running" && card.dataset.id && onStop) {
    const btn = h("button", { class: "stop-step", type: "button", text: "Остановить шаг" });
    btn.addEventListener("click", () => {
      btn.disabled = true;
      btn.textContent = "Запрос отправлен";
      onStop(card.dataset.id!);
    });
    card.querySelector(".tool-head")!.append(btn);
  }
}

const ROWS: Forms = ["строка", "строки", "строк"];
const RECORDS: Forms = ["запись", "записи", "записей"];
/** The line that counts what a long table or list leaves out. */
const more = (n: number, forms: Forms) => "… ещё " + counted(n, forms);

function jsonView(v: unknown): HTMLElement {
  if (Array.isArray(v)) {
    if (v.length && v.every((x) => x && typeof x === "object" && !Array.isArray(x))) {
      const cols = [...new Set(v.flatMap((x) => Object.keys(x as object)))];
      const table = h("table", null, h("thead", null, h("tr", null, ...cols.map((c) => h("th", { text: c })))));
      const body = h("tbody");
      for (const row of v.slice(0, 50)) body.append(h("tr", null, ...cols.map((c) => h("td", { text: cell((row as Record<string, unknown>)[c]) }))));
      if (v.length > 50) body.append(h("tr", null, h("td", { colspan: String(cols.length), class: "muted", text: more(v.length - 50, ROWS) })));
      table.append(body);
      return h("div", { class: "out-wrap" }, table);
    }
    const ul = h("ul");
    for (const x of v.slice(0, 50)) ul.append(h("li", { text: cell(x) }));
    if (v.length > 50) ul.append(h("li", { class: "muted", text: more(v.length - 50, RECORDS) }));
    return h("div", { class: "out-wrap" }, ul);
  }
  const table = h("table");
  const entries = Object.entries((v ?? {}) as Record<string, unknown>);
  for (const [k, val] of entries.slice(0, 50)) {
    const td = h("td");
    if (val && typeof val === "object") {
      const d = h("details", null, h("summary", { text: Array.isArray(val) ? "[" + val.length + "]" : "{…}" }));
      d.append(jsonView(val));
      td.append(d);
    } else td.textContent = cell(val);
    table.append(h("tr", null, h("th", { text: k }), td));
  }
  if (entries.length > 50) table.append(h("tr", null, h("td", { colspan: "2", class: "muted", text: more(entries.length - 50, ROWS) })));
  return h("div", { class: "out-wrap" }, table);
}

function cell(v: unknown): string {
  if (v === null || v === undefined) return "";
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

const TOOL_ERROR = "Инструмент вернул ошибку: ";

/**
 * The output shown for a call that failed: the core's own wording when the
 * page has one, else a Russian sentence with the tool's text (written for the
 * model, often the system's own English) after it as the detail.
 */
function toolErrorText(error: string): string {
  const e = error.trim();
  if (!e) return "";
  const worded = coreText(e);
  return worded !== e ? worded : TOOL_ERROR + e;
}

/**
 * What a call's card shows of its result. A call with an error shows the
 * Russian sentence and, as its detail, what the model got (its output, else
 * the error); a call refused before it ran keeps the core's Russian refusal.
 */
export function toolResultText(output: string, error: string): string {
  if (!error.trim()) return coreText(output);
  if (output === t("tool.refusedText")) return output;
  return toolErrorText(output.trim() ? output : error);
}

export function renderToolOutput(id: string, raw: string): HTMLElement | null {
  if (raw.startsWith(TOOL_ERROR)) {
    const detail = raw.slice(TOOL_ERROR.length);
    return h("div", { class: "tool-output tool-error", "data-for": id }, h("span", { text: TOOL_ERROR }), h("code", { translate: "no", text: markInvisible(detail) }));
  }
  const c = cleanToolOutput(raw);
  if (!c.text && !c.fullPath && !c.omitted) return null;
  const box = h("div", { class: "tool-output", "data-for": id });
  if (c.text) {
    const shape = outputShape(c);
    if (shape.kind === "diff") {
      const d = h("div");
      d.innerHTML = sanitizeOwn(renderDiffCard(shape.diff));
      box.append(d);
      if (shape.rest) box.append(h("pre", { class: "plain", text: shape.rest }));
    } else if (shape.kind === "json") box.append(jsonView(shape.value));
    else if (shape.kind === "table") {
      const [head, ...rows] = shape.rows;
      const t = h("table", null, h("thead", null, h("tr", null, ...head.map((x) => h("th", { text: x })))));
      const b = h("tbody");
      for (const r of rows.slice(0, 50)) b.append(h("tr", null, ...r.map((x) => h("td", { text: x }))));
      if (rows.length > 50) b.append(h("tr", null, h("td", { colspan: String(head.length), class: "muted", text: more(rows.length - 50, ROWS) })));
      t.append(b);
      box.append(h("div", { class: "out-wrap" }, t));
    } else if (shape.kind === "kv") {
      box.append(h("div", { class: "out-wrap" }, h("table", null, ...shape.pairs.map(([k, v]) => h("tr", null, h("th", { text: k }), h("td", { text: v }))))));
    } else if (shape.kind === "markdown") {
      const d = h("div", { class: "md" });
      d.innerHTML = renderMarkdown(c.text);
      box.append(d);
    } else {
      const pre = h("pre", { class: "plain" });
      if (shape.collapsed) {
        const short = c.text.split("\n").slice(0, 3).join("\n");
        pre.textContent = short;
        const tog = h("button", { class: "btn link small", type: "button", text: "Показать всё" });
        let open = false;
        tog.addEventListener("click", () => {
          open = !open;
          pre.textContent = open ? c.text : short;
          tog.textContent = open ? "Свернуть" : "Показать всё";
        });
        box.append(pre, tog);
      } else {
        pre.textContent = c.text;
        box.append(pre);
      }
    }
  }
  if (c.fullPath) box.append(h("div", { class: "svc", text: "Полный вывод: " + shownName(c.fullPath) }));
  if (c.omitted) box.append(h("div", { class: "svc", text: "Пропущено символов: " + c.omitted }));
  return box;
}
