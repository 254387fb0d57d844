// A name in a line too narrow for it is cut before its ending, never through
// it: "invoice-of-march….exe", not "invoice-of-march-2024.pn…", so what kind of
// file it is stays in view.
import { h } from "./dom";
import { nameEnd } from "./invisible";

/**
 * Fills `el` (a line that cuts its text with an ellipsis) with a shown name:
 * the part before the ending gives way, the ending stands whole after it.
 */
export function fillName(el: HTMLElement, text: string): HTMLElement {
  const [head, end] = nameEnd(text);
  if (!end) {
    el.textContent = text;
    return el;
  }
  const part = h("span", { class: "name-head", text: head });
  // The room the ending takes, at the width of a wide letter.
  part.style.setProperty("--name-end", (end.length * 0.75 + 0.5).toFixed(2) + "em");
  el.replaceChildren(part, h("span", { class: "name-end", text: end }));
  return el;
}
