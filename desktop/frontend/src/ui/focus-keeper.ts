// The keyboard stays inside an open dialog or panel (every [role=dialog] but
// the movable floating windows, which leave the page usable beside them):
// Tab and Shift+Tab walk its controls only, and when it closes the focus goes
// back to where it was before it opened. A floating window opened from a
// dialog shares its keyboard, and gives the focus back to what opened it too.
// Dialogs are found as they enter and leave the page, so each keeps its own
// way of opening and closing.
import { createFocusTrap, type FocusTrap } from "focus-trap";

const DIALOGS = "[role=dialog]:not(.floating)";
const FLOATING = "[role=dialog].floating";

interface Kept {
  trap: FocusTrap;
  /** What had the focus before the dialog took it. */
  before: HTMLElement | null;
}

const kept = new Map<HTMLElement, Kept>();
/** Open floating windows and what had the focus before each. */
const floating = new Map<HTMLElement, HTMLElement | null>();
/** The last elements that had the focus, newest last. */
const recent: HTMLElement[] = [];

/** On the page, not hidden and not closing (inert); cheap enough for every change of the page (no layout). */
function present(el: HTMLElement): boolean {
  return el.isConnected && !el.closest("[hidden], [inert]");
}

/** The newest element focused outside `dialog` that is still on the page. */
function focusedBefore(dialog: HTMLElement): HTMLElement | null {
  for (let i = recent.length - 1; i >= 0; i--) {
    const el = recent[i];
    if (el.isConnected && !dialog.contains(el)) return el;
  }
  return null;
}

function keep(dialog: HTMLElement): void {
  // A dialog without a control of its own takes the focus itself.
  if (!dialog.hasAttribute("tabindex")) dialog.tabIndex = -1;
  const before = focusedBefore(dialog);
  const trap = createFocusTrap(dialog, {
    // The dialog's own code already chose what has the focus.
    initialFocus: () => (dialog.contains(document.activeElement) ? (document.activeElement as HTMLElement) : dialog),
    fallbackFocus: dialog,
    escapeDeactivates: false,
    allowOutsideClick: true,
    preventScroll: true,
    delayReturnFocus: false,
    // The focus goes back unless closing the dialog put it somewhere on purpose.
    setReturnFocus: () => {
      const a = document.activeElement;
      const lost = !a || a === document.body || !a.isConnected || dialog.contains(a);
      return lost && before?.isConnected ? before : false;
    },
    // A control shown only while its row has the focus (a row's actions)
    // cannot take it back: the row does.
    onPostDeactivate: () => {
      if (document.activeElement === document.body && before?.isConnected) before.parentElement?.closest<HTMLElement>("[tabindex]:not([tabindex='-1'])")?.focus();
    },
    tabbableOptions: { displayCheck: "full" },
  });
  try {
    trap.activate();
  } catch {
    return;
  }
  kept.set(dialog, { trap, before });
}

function release(dialog: HTMLElement): void {
  const k = kept.get(dialog);
  kept.delete(dialog);
  k?.trap.deactivate();
}

/** The focus back on what opened a floating window, unless closing it put the focus somewhere on purpose. */
function giveBack(win: HTMLElement, before: HTMLElement | null): void {
  const a = document.activeElement;
  const lost = !a || a === document.body || !a.isConnected || win.contains(a);
  if (lost && before && present(before)) before.focus();
}

function sync(): void {
  let windows = false;
  for (const [w, before] of [...floating]) {
    if (present(w)) continue;
    floating.delete(w);
    windows = true;
    giveBack(w, before);
  }
  for (const w of document.querySelectorAll<HTMLElement>(FLOATING)) {
    if (floating.has(w) || !present(w)) continue;
    floating.set(w, focusedBefore(w));
    windows = true;
  }
  for (const d of [...kept.keys()]) if (!present(d)) release(d);
  for (const d of document.querySelectorAll<HTMLElement>(DIALOGS)) if (!kept.has(d) && present(d) && d.getClientRects().length > 0) keep(d);
  // A dialog's keyboard reaches the floating windows open beside it.
  if (windows) for (const [d, k] of kept) k.trap.updateContainerElements([d, ...floating.keys()]);
}

/** Starts watching the page for dialogs. */
export function keepFocusInDialogs(): void {
  document.addEventListener(
    "focusin",
    (e) => {
      const t = e.target as HTMLElement;
      // A floating window focused as it opens is let in before a dialog's trap sees the focus leave it.
      const w = t.closest?.<HTMLElement>(FLOATING);
      if (w && !floating.has(w)) sync();
      if (recent[recent.length - 1] === t) return;
      recent.push(t);
      if (recent.length > 20) recent.shift();
    },
    true,
  );
  new MutationObserver(sync).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden", "inert"] });
  sync();
}
