// The permission window: modal, one request at a time from a queue. A window
// that cannot be shown denies; it never approves on its own. Nothing approves
// by accident: the window takes the focus on itself (no button is the
// default), and for its first moments on screen no key does anything in it
// and no click approves, so a user typing in the composer or clicking at what
// stood there when it opens cannot answer it with Enter, Space or the
// pointer. Those moments count from the window's first painted frame: on a
// busy machine it is drawn well after it is put in the page.
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { renderDiffCard } from "../md/cards";
import { cardClick } from "./card-copy";
import { sanitizeOwn } from "./sanitize";
import { editDiff, permText } from "./tools";
import { markInvisible, shownName } from "../core/invisible";

export interface PermAnswer {
  id: string;
  approved: boolean;
  modified: boolean;
  text: string;
}

/** How long after the window is first drawn keys are ignored in it and nothing approves. */
export const PERM_KEY_GUARD_MS = 500;

interface PermRequest {
  id: string;
  tool: string;
  args: string;
}

export class PermissionWindow {
  private queue: PermRequest[] = [];
  private shown: PermRequest | null = null;
  private seen = new Set<string>();
  /** When the shown window was first drawn; none until then. */
  private paintedAt: number | null = null;
  /** The window's own element, held here: text on the page may carry the same id. */
  private readonly root: HTMLElement;

  constructor(
    private send: (a: PermAnswer) => void,
    private stopTurn: () => void,
  ) {
    this.root = h("div", { class: "perm-back", id: "perm-window", hidden: true });
    // Keys typed on into the fresh window are dropped before any button sees them.
    for (const type of ["keydown", "keyup", "keypress"]) {
      this.root.addEventListener(type, (e) => {
        if (this.shown && !this.settled()) {
          e.preventDefault();
          e.stopPropagation();
        }
      }, true);
    }
    document.body.append(this.root);
  }

  /** True once keys may act in the shown window. */
  private settled(): boolean {
    return this.paintedAt !== null && performance.now() - this.paintedAt >= PERM_KEY_GUARD_MS;
  }

  /**
   * An approval by a button, by pointer or key alike, counts only after the
   * guard: a click that lands on a window shown a moment ago was aimed at
   * what stood there before. Denying needs no guard.
   */
  private approveBy(): boolean {
    return this.settled();
  }

  request(r: PermRequest): void {
    if (!r.id || this.seen.has(r.id)) return;
    this.seen.add(r.id);
    this.queue.push(r);
    this.next();
  }

  private answer(r: PermRequest, approved: boolean, modified: boolean, text: string): void {
    this.send({ id: r.id, approved, modified, text });
  }

  private next(): void {
    while (!this.shown && this.queue.length) {
      const r = this.queue.shift()!;
      if (!this.root.isConnected) document.body.append(this.root);
      this.shown = r;
      this.fill(this.root, r);
    }
  }

  private done(approved: boolean, modified: boolean, text: string): void {
    const r = this.shown;
    if (!r) return;
    this.shown = null;
    this.root.hidden = true;
    this.answer(r, approved, modified, text);
    this.next();
  }

  /** Denies the shown request and every queued one. */
  dismissAll(): void {
    const queued = this.queue;
    this.queue = [];
    const shown = this.shown;
    this.shown = null;
    this.root.hidden = true;
    if (shown) this.answer(shown, false, false, "");
    for (const r of queued) this.answer(r, false, false, "");
  }

  private fill(el: HTMLElement, r: PermRequest): void {
    const info = permText(r.tool);
    let args: unknown = null;
    try {
      args = JSON.parse(r.args);
    } catch {
      args = null;
    }
    const view = h("div");
    const a = (args && typeof args === "object" ? args : {}) as Record<string, unknown>;
    const diffText = r.tool === "edit" ? editDiff(String(a.old ?? a.old_string ?? ""), String(a.new ?? a.new_string ?? "")) : r.tool === "apply_diff" ? String(a.diff ?? "") : "";
    if ((r.tool === "edit" || r.tool === "apply_diff") && diffText.trim()) {
      if (typeof a.path === "string") view.append(h("div", { class: "perm-tool", text: shownName(a.path) }));
      const d = h("div");
      d.innerHTML = sanitizeOwn(renderDiffCard(diffText));
      d.addEventListener("click", cardClick);
      view.append(d);
    } else {
      // What is asked for is shown whole: a character that reorders or hides text stands as a mark.
      view.append(h("pre", { class: "perm-args", text: markInvisible(args !== null ? JSON.stringify(args, null, 2) : r.args) }));
    }
    const editing = r.tool === "edit" || r.tool === "apply_diff";
    const modifyText = h("textarea", { class: "field", rows: "3", placeholder: "Что сделать вместо этого" }) as HTMLTextAreaElement;
    const sendModified = h("button", { class: "btn primary small", type: "button", text: "Отправить", onclick: () => void (this.approveBy() && this.done(true, true, modifyText.value)) }) as HTMLButtonElement;
    const allow = h("button", { class: "btn primary allow", type: "button", text: editing ? "Применить" : "Разрешить", onclick: () => void (this.approveBy() && this.done(true, false, "")) }) as HTMLButtonElement;
    const modify = h("div", { class: "perm-modify", hidden: true }, modifyText, h("div", { class: "perm-actions" }, sendModified));
    const dialog = h(
      "div",
      { class: "perm", role: "dialog", "aria-modal": "true", "aria-labelledby": "perm-title", tabindex: "-1" },
      h("div", { class: "perm-head" }, h("div", { class: "perm-icon" }, icon(info.icon)), h("div", null, h("h3", { id: "perm-title", text: info.text }), h("div", { class: "perm-tool", text: shownName(r.tool) }))),
      view,
      modify,
      h(
        "div",
        { class: "perm-actions" },
        h("button", { class: "btn link stop-turn", type: "button", text: "Остановить ход", onclick: () => this.stopTurn() }),
        h("button", { class: "btn link", type: "button", text: "Изменить…", onclick: () => ((modify.hidden = !modify.hidden), modifyText.focus()) }),
        h("span", { class: "grow" }),
        h("button", { class: "btn ghost deny", type: "button", text: editing ? "Отклонить" : "Запретить", onclick: () => this.done(false, false, "") }),
        allow,
      ),
    );
    el.replaceChildren(dialog);
    el.hidden = false;
    this.paintedAt = null;
    // The approving buttons wait out the guard disabled, so the wait shows.
    for (const b of [allow, sendModified]) b.disabled = true;
    // The second frame's callback runs once the first frame with the window
    // has been painted; a page out of sight paints none and waits.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (this.shown !== r) return;
        this.paintedAt = performance.now();
        setTimeout(() => {
          if (this.shown === r) for (const b of [allow, sendModified]) b.disabled = false;
        }, PERM_KEY_GUARD_MS);
      }),
    );
    dialog.focus();
  }
}
