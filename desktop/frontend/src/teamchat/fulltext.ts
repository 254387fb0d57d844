// A long message shown whole: a block that scrolls, laid out piece by piece
// as it comes into sight, so that a megabyte without a space opens at once.
import { h } from "../core/dom";
import { toast } from "../ui/dialogs";
import { infoDialog } from "./dialogs";
import { textPieces } from "./format";

/** Characters of one piece of the block; the browser lays out only the pieces in sight. */
const PIECE_CHARS = 2000;

export function openFullText(text: string): void {
  const body = h("div", { class: "tc-fulltext-body", tabindex: "0" });
  for (const piece of textPieces(text, PIECE_CHARS)) body.append(h("div", { class: "tc-fulltext-piece", text: piece }));
  void infoDialog("Сообщение целиком", (close) => {
    const copy = h("button", { class: "btn ghost", type: "button", text: "Копировать" }) as HTMLButtonElement;
    copy.addEventListener("click", () => {
      void navigator.clipboard?.writeText(text).then(() => (copy.textContent = "Скопировано")).catch(() => toast("Не удалось скопировать", "error"));
    });
    return [body, h("div", { class: "dialog-actions" }, copy, h("button", { class: "btn primary", type: "button", text: "Закрыть", onclick: close }))];
  });
  body.closest(".tc-dialog")?.classList.add("tc-fulltext");
}
