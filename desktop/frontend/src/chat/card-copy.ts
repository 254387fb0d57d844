// The buttons of the renderer's cards (md/cards.ts): copy, and the toggles
// that fold and unfold a card. A card copies what it shows, and only when
// all of it is in view at the press: whether it is is measured on the card
// as it is drawn (a line wider than its box, a folded part, a hidden line,
// a box cut to a height), whatever the fence's language. A press on a card
// that holds text out of view shows all of it instead (unfolded and wrapped
// to the card's width), copies nothing and says so; the next press copies.

import { h } from "../core/dom";

export const CARDS = ".code-card, .diff-card, .term-card";
const COPY = "Копировать";
const COPIED = "Скопировано";
export const SHOWN_WHOLE = "Показан весь текст — проверьте его и нажмите «Копировать» ещё раз";
/** How long the button says the text was copied. */
const COPIED_FOR_MS = 2000;

const resets = new WeakMap<HTMLElement, number>();

/**
 * Handles a click inside a card of the renderer; true when it was one of the
 * card's own buttons or links.
 */
export function cardClick(e: Event): boolean {
  const t = (e.target as HTMLElement).closest<HTMLElement>("[data-act]");
  if (!t) return false;
  const card = t.closest<HTMLElement>(CARDS);
  if (!card) return false;
  e.preventDefault();
  const act = t.dataset.act;
  if (act === "copy") press(card, t);
  else if (act === "expand" || act === "toggle" || act === "toggle-code") {
    setOpen(card, !card.classList.contains("expanded"));
    note(card, null);
  }
  return true;
}

function press(card: HTMLElement, button: HTMLElement): void {
  clearTimeout(resets.get(button));
  button.textContent = COPY;
  if (outOfView(card)) {
    showWhole(card);
    note(card, SHOWN_WHOLE);
    return;
  }
  note(card, null);
  const text = shownText(card);
  void navigator.clipboard?.writeText(text).then(
    () => {
      button.textContent = COPIED;
      resets.set(button, window.setTimeout(() => (button.textContent = COPY), COPIED_FOR_MS));
    },
    () => {},
  );
}

/** The text a card shows, each mark as the characters it stands for, lines apart by a line break. */
export function shownText(card: HTMLElement): string {
  const pre = card.querySelector<HTMLElement>(":scope > pre");
  return pre ? textOf(pre) : "";
}

function textOf(el: HTMLElement): string {
  let s = "";
  let lines = 0;
  for (const n of el.childNodes) {
    if (n instanceof Text) s += n.data;
    else if (n instanceof HTMLElement && n.checkVisibility()) {
      if (n.classList.contains("inv")) {
        const code = parseInt(n.dataset.c ?? "", 16);
        s += String.fromCodePoint(Number.isNaN(code) ? 0xfffd : code).repeat(Number(n.dataset.n) || 1);
        continue;
      }
      if (n.classList.contains("line") && lines++ > 0) s += "\n";
      s += textOf(n);
    }
  }
  return s;
}

/** Whether any of the card's text is out of view: beyond the edge of a box it is in, or not drawn at all. */
export function outOfView(card: HTMLElement): boolean {
  const pre = card.querySelector<HTMLElement>(":scope > pre");
  if (!pre || card.querySelector(":scope > .more-note")) return true;
  // A box whose content runs past it (a line wider than the card, a body cut to a height).
  for (const e of [card, pre, ...pre.querySelectorAll<HTMLElement>("*")]) {
    if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) return true;
  }
  // A line or part that is not drawn.
  const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement!;
    if (!parent.closest(".fold-mark") && !parent.checkVisibility()) return true;
  }
  // The card itself beyond the edge of a box around it that scrolls or clips (a wide table).
  const r = card.getBoundingClientRect();
  for (let a = card.parentElement; a && a !== document.body; a = a.parentElement) {
    if (getComputedStyle(a).overflowX === "visible") continue;
    const box = a.getBoundingClientRect();
    if (r.left < box.left - 1 || r.right > box.right + 1) return true;
  }
  return false;
}

function showWhole(card: HTMLElement): void {
  setOpen(card, true);
  card.classList.add("whole");
  // A card in a box that scrolls sideways (a wide table) is brought into it.
  for (let a = card.parentElement; a && a !== document.body; a = a.parentElement) {
    const x = getComputedStyle(a).overflowX;
    if (x !== "auto" && x !== "scroll") continue;
    const r = card.getBoundingClientRect();
    const box = a.getBoundingClientRect();
    if (r.left < box.left || r.right > box.right) a.scrollLeft += r.left - box.left;
  }
}

/** The line under a card's head that says why the press copied nothing; null takes it away. */
function note(card: HTMLElement, text: string | null): void {
  const old = card.querySelector<HTMLElement>(":scope > .card-note");
  if (text === null) return old?.remove();
  if (old) old.textContent = text;
  else card.querySelector(":scope > .card-head")?.after(h("div", { class: "card-note", role: "status", text }));
}

function setOpen(card: HTMLElement, open: boolean): void {
  card.classList.toggle("expanded", open);
  if (!open) card.classList.remove("whole");
  card.querySelector(":scope > .more-note")?.remove();
  for (const b of card.querySelectorAll<HTMLElement>(":scope > .card-toggle")) {
    if (b.dataset.act === "toggle-code") b.textContent = open ? "Свернуть" : "Показать всё";
    else b.hidden = open;
  }
  const copy = card.querySelector<HTMLElement>(":scope > .card-head .copy-btn");
  if (copy) {
    clearTimeout(resets.get(copy));
    copy.textContent = COPY;
  }
}
