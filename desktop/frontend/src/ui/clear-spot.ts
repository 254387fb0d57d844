// Where floating notices (toasts, key-decision cards) stand: in the bottom
// right corner of the view, above the bars that hold its controls (the
// composer, the team chat's composer, the editor's status bar) and beside an
// open side panel (settings, help) rather than over it. Toasts stand above
// the key cards, so neither hides the other.

/** Bars at the bottom of a view that a notice must not cover. */
const FLOORS = ".main > .bottom, .ed-status, .tc-composer";
const SIDE_PANELS = ".help-panel, .settings-panel";
const EDGE = 18;
const GAP = 12;
/** The narrowest place beside a side panel that still holds a notice. */
const MIN_ROOM = 260;

const placed = new Set<HTMLElement>();

/**
 * The open dialog on top, which hides everything under its backdrop. Its
 * size is watched: a dialog that grows or shrinks moves its edges.
 */
function openDialog(): DOMRect | null {
  const all = document.querySelectorAll<HTMLElement>(".modal-back > .dialog");
  for (let i = all.length - 1; i >= 0; i--) {
    const r = all[i].getBoundingClientRect();
    if (!r.width || !r.height) continue;
    sizes?.observe(all[i]);
    return r;
  }
  return null;
}

function spot(box: HTMLElement): { right: number; bottom: number } {
  const w = window.innerWidth;
  const ht = window.innerHeight;
  // Over an open dialog the notice never lies across its edge: it stands in
  // the corner below or beside the dialog where it fits whole, else inside
  // the dialog's own bottom right corner. The bars under the backdrop do not count.
  const dialog = box.classList.contains("tc-keycards") ? null : openDialog();
  if (dialog) {
    const b = box.getBoundingClientRect();
    if (w - EDGE - b.width >= dialog.right + GAP || ht - EDGE - b.height >= dialog.bottom + GAP) return { right: EDGE, bottom: EDGE };
    return { right: Math.max(EDGE, w - dialog.right + GAP), bottom: Math.max(EDGE, ht - dialog.bottom + GAP) };
  }
  let bottom = EDGE;
  let right = EDGE;
  for (const el of document.querySelectorAll<HTMLElement>(FLOORS)) {
    const r = el.getBoundingClientRect();
    // Only a bar in the lower half that reaches the right side is in the way.
    if (!r.height || r.top < ht / 2 || r.right < w / 2) continue;
    bottom = Math.max(bottom, ht - r.top + GAP);
  }
  // The toasts also stay above the key cards.
  if (!box.classList.contains("tc-keycards"))
    for (const el of document.querySelectorAll<HTMLElement>(".tc-keycards")) {
      const r = el.getBoundingClientRect();
      if (r.height) bottom = Math.max(bottom, ht - r.top + GAP);
    }
  for (const el of document.querySelectorAll<HTMLElement>(SIDE_PANELS)) {
    const r = el.getBoundingClientRect();
    if (r.width && r.right >= w - 1) right = Math.max(right, w - r.left + GAP);
  }
  // A panel as wide as the window leaves no room beside it: the notice stays in view over it.
  if (w - right < MIN_ROOM) right = EDGE;
  return { right, bottom };
}

function place(box: HTMLElement): void {
  if (!box.isConnected) {
    placed.delete(box);
    sizes?.unobserve(box);
    return;
  }
  const s = spot(box);
  box.style.right = s.right + "px";
  box.style.bottom = s.bottom + "px";
}

let frame = 0;
/** Places every floating box again on the next frame. */
export function replaceFloating(): void {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    // The key cards first: the toasts stand above them.
    const boxes = [...placed].sort((a, b) => Number(b.classList.contains("tc-keycards")) - Number(a.classList.contains("tc-keycards")));
    for (const b of boxes) place(b);
  });
}

let sizes: ResizeObserver | null = null;
/**
 * Keeps `box` in the clear spot: now, when the window or a floating box
 * changes size, and when a tab or a side panel opens or closes.
 */
export function keepClear(box: HTMLElement): void {
  if (!sizes) {
    sizes = new ResizeObserver(replaceFloating);
    window.addEventListener("resize", replaceFloating);
    new MutationObserver(replaceFloating).observe(document.body, { childList: true, attributes: true, attributeFilter: ["class"] });
  }
  if (!placed.has(box)) sizes.observe(box);
  placed.add(box);
  place(box);
}
