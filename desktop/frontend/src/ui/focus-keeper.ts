// The keyboard stays inside an open dialog or panel (every [role=dialog] but
// the movable floating windows, which leave the page usable beside them):
// Tab and Shift+Tab walk its controls only, and when it closes the focus goes
// back to where it was before it opened. Dialogs are found as they enter and
// leave the page, so each keeps its own way of opening and closing.
import { createFocusTrap, type FocusTrap } from "focus-trap";

const DIALOGS = "[role=dialog]:not(.floating)";

interface Kept {
  trap: FocusTrap;
  /** What had the focus before the dialog took it. */
  before: HTMLElement | null;
}

const kept = new Map<HTMLElement, Kept>();
/** The last elements that had the focus, newest last. */
const recent: HTMLElement[] = [];

/** On the page and not hidden; cheap enough for every change of the page (no layout). */
function present(el: HTMLElement): boolean {
  return el.isConnected && !el.closest("[hidden]");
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

function sync(): void {
  for (const d of [...kept.keys()]) if (!present(d)) release(d);
  for (const d of document.querySelectorAll<HTMLElement>(DIALOGS)) if (!kept.has(d) && present(d) && d.getClientRects().length > 0) keep(d);
}

/** Starts watching the page for dialogs. */
export function keepFocusInDialogs(): void {
  document.addEventListener(
    "focusin",
    (e) => {
      const t = e.target as HTMLElement;
      if (recent[recent.length - 1] === t) return;
      recent.push(t);
      if (recent.length > 20) recent.shift();
    },
    true,
  );
  new MutationObserver(sync).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden"] });
  sync();
}
