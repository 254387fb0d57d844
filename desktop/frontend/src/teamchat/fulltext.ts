// A long message shown whole: a block that scrolls, laid out piece by piece
// as it comes into sight, so that a megabyte without a space opens at once.
import { h } from "../core/dom";
import { toast } from "../ui/dialogs";
import { infoDialog } from "./dialogs";
import { plainPieces } from "../md/plain";

export function openFullText(text: string): void {
  const body = h("div", { class: "tc-fulltext-body", tabindex: "0" });
  // Cut at line ends where it can be, like any long plain text of the page.
  for (const piece of plainPieces(text)) body.append(h("span", { class: "plain-piece", text: piece }));
  void infoDialog("Сообщение целиком", (close) => {
    const copy = h("button", { class: "btn ghost", type: "button", text: "Копировать" }) as HTMLButtonElement;
    copy.addEventListener("click", () => {
      void navigator.clipboard?.writeText(text).then(() => (copy.textContent = "Скопировано")).catch(() => toast("Не удалось скопировать", "error"));
    });
    return [body, h("div", { class: "dialog-actions" }, copy, h("button", { class: "btn primary", type: "button", text: "Закрыть", onclick: close }))];
  });
  body.closest(".tc-dialog")?.classList.add("tc-fulltext");
}
