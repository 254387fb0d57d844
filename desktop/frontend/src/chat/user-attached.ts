// What the user's own message took from its files, as the page shows it: each
// file under a Russian heading with its name, what a cut kept beside it, and
// its text folded like a long message. The model reads the same message with
// the fixed English headings it was sent with; only the view differs.
import { h } from "../core/dom";
import { NOT_EXTRACTED, partHeading, readComposed, type ShownPart } from "../attach/kinds";
import { refusalLine } from "../core/refusals";

/** A text longer than this, or of more lines, is shown folded. */
const LONG_CHARS = 280;
const LONG_LINES = 4;

/** A text in `cls`, folded to its start with a button that opens it whole. */
export function foldedText(text: string, cls: string): HTMLElement[] {
  const lines = text.split("\n");
  const long = text.length > LONG_CHARS || lines.length > LONG_LINES;
  const short = lines.length > LONG_LINES ? lines.slice(0, 3).join("\n") + "..." : text.slice(0, 260) + "...";
  const box = h("div", { class: cls, text: long ? short : text });
  if (!long) return [box];
  let open = false;
  const tog = h("button", { class: "btn link small toggle", type: "button", text: "Показать полностью" });
  tog.addEventListener("click", () => {
    open = !open;
    box.textContent = open ? text : short;
    tog.textContent = open ? "Свернуть" : "Показать полностью";
  });
  return [box, tog];
}

function partView(p: ShownPart): HTMLElement {
  const head = h(
    "div",
    { class: "att-head" },
    h("span", { class: "att-kind", text: partHeading(p) }),
    h("span", { class: "att-name", text: p.name }),
    p.cut ? h("span", { class: "att-cut", text: p.cut }) : null,
  );
  const el = h("div", { class: "att-part", "data-kind": p.kind }, head);
  if (p.kind === "failed") el.append(h("div", { class: "att-body att-failed", text: refusalLine(NOT_EXTRACTED, p.body) }));
  else if (p.kind === "reference") el.append(h("div", { class: "att-body muted", text: p.body }));
  else el.append(...foldedText(p.body, "att-body"));
  return el;
}

/** The user's own text, and the view of the files' parts when the message has any. */
export function userMessageView(content: string): { text: string; attached: HTMLElement | null } {
  const { text, parts } = readComposed(content);
  if (!parts.length) return { text, attached: null };
  return { text, attached: h("div", { class: "attached" }, h("div", { class: "att-title", text: "Из приложенных файлов" }), ...parts.map(partView)) };
}
