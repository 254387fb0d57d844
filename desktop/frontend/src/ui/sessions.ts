// The chat tab's side panel: the sessions with their age, size and last
// request, the active/archived switch, renaming, archiving, and deletion
// with undo.
import { call } from "../data/api";
import { BridgeError } from "../data/bridge";
import { h, clear, storage } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import { state, sessionLabel, notifyState, onStateChange } from "../core/state";
import { confirmDialog, toast } from "./dialogs";
import { metaLine, preview, deleteOutcome, type SessionRow } from "./session-format";
import { keepClear } from "./clear-spot";

export const FORK_PARENT_PREFIX = "quorel-fork-parent-";
const forkParents = new Map<string, string>();

export function rememberForkParent(child: string, parentName: string): void {
  if (!child || !parentName) return;
  forkParents.set(child, parentName);
  storage.set(FORK_PARENT_PREFIX + child, parentName);
}

export function storedForkParent(child: string): string {
  return forkParents.get(child) ?? storage.get(FORK_PARENT_PREFIX + child) ?? "";
}

export const SESSION_KEY = "quorel-session";
export const MODE_KEY = "quorel-mode";

// The current session is kept across reloads.
onStateChange(() => {
  if (state.sessionId) storage.set(SESSION_KEY, state.sessionId);
});
export const DEFAULT_MODE_KEY = "quorel-default-mode";

/** The mode of a new session: the configured default, else the last chosen, else "auto". */
export function newSessionMode(): string {
  return storage.get(DEFAULT_MODE_KEY) || storage.get(MODE_KEY) || "auto";
}

type SessionReader = (s: { id?: string } & Record<string, unknown>) => void;
const readers = new Set<SessionReader>();

/** Called with every session record the page reads from the store or creates. */
export function onSessionRead(fn: SessionReader): void {
  readers.add(fn);
}

// The store renames a session by itself (after its first message, say): the
// header and the list follow the stored name.
onSessionRead((s) => {
  const name = typeof s.name === "string" ? s.name.trim() : "";
  if (!s.id || !name) return;
  state.sessionNames.set(s.id, name);
  if (s.id === state.sessionId && state.sessionName !== name) {
    state.sessionName = name;
    notifyState();
  }
});

export function sessionRead(s: unknown): void {
  if (!s || typeof s !== "object") return;
  for (const fn of [...readers]) {
    try {
      fn(s as { id?: string });
    } catch (e) {
      console.error("[sessions] reader failed", e);
    }
  }
}

export interface SessionListHooks {
  openSession(id: string): Promise<void>;
  newSession(): Promise<void>;
  /** The name strip and the module bar follow a rename, an archiving or a deletion. */
  renamed(): void;
}

/** A notice with one action button that stays for `ms`. */
export function actionNotice(text: string, label: string, ms: number, run: () => void): HTMLElement {
  let box = document.querySelector<HTMLElement>(".toasts");
  if (!box) {
    box = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(box);
  }
  const el = h("div", { class: "toast info action-toast" }, h("span", { text }));
  const btn = h("button", { class: "btn small", type: "button", text: label }) as HTMLButtonElement;
  btn.addEventListener("click", () => {
    el.remove();
    run();
  });
  el.append(btn);
  box.append(el);
  keepClear(box);
  setTimeout(() => el.remove(), ms);
  return el;
}

/**
 * Saves a new name of a session; blanks and the same name change nothing. The
 * name shows at once; `sent` tells, once the store has answered, whether it
 * kept the name. A refused save puts the old name back and says so.
 */
export function saveName(id: string, oldName: string, value: string): { changed: boolean; sent: Promise<boolean> } {
  const name = value.trim();
  if (!name || name === oldName.trim()) return { changed: false, sent: Promise.resolve(false) };
  const show = (n: string): void => {
    state.sessionNames.set(id, n);
    if (state.sessionId === id) {
      state.sessionName = n;
      notifyState();
    }
  };
  show(name);
  const sent = call("sessions.update", id, { name }).then(
    () => true,
    () => {
      show(oldName);
      toast("Не удалось переименовать", "error");
      return false;
    },
  );
  return { changed: true, sent };
}

/** Turns a name element into a field; Enter or leaving saves, Escape cancels, once. */
export function editInline(nameEl: HTMLElement, current: string, save: (v: string) => void): void {
  const input = h("input", { class: "field rename-field", type: "text", "aria-label": t("header.rename") }) as HTMLInputElement;
  input.value = current;
  let done = false;
  const finish = (ok: boolean) => {
    if (done) return;
    done = true;
    input.replaceWith(nameEl);
    if (ok) save(input.value);
  };
  for (const ev of ["click", "mousedown", "dblclick", "keyup", "keypress"]) input.addEventListener(ev, (e) => e.stopPropagation());
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      finish(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finish(false);
    }
  });
  input.addEventListener("blur", () => finish(true));
  nameEl.replaceWith(input);
  input.focus();
  input.select();
}

export class SessionList {
  archived = false;
  private rows: SessionRow[] = [];
  private content: HTMLElement | null = null;

  constructor(private hooks: SessionListHooks) {}

  /** Draws the switch and the list into the panel. */
  async render(content: HTMLElement): Promise<void> {
    this.content = content;
    const sw = h(
      "div",
      { class: "seg small session-switch" },
      h("button", { type: "button", class: this.archived ? "" : "active", "data-view": "active", text: t("panel.active"), onclick: () => this.setArchived(false) }),
      h("button", { type: "button", class: this.archived ? "active" : "", "data-view": "archived", text: t("panel.archive"), onclick: () => this.setArchived(true) }),
    );
    const list = h("ul", { class: "list session-list" }, h("li", { class: "muted small pad", text: t("panel.loading") }));
    clear(content);
    content.append(sw, list);
    let rows: SessionRow[];
    try {
      const r = await call<SessionRow[]>("sessions.list", { archived: this.archived ? "1" : "0" });
      rows = Array.isArray(r) ? r : [];
    } catch {
      list.replaceChildren(h("li", { class: "muted small pad", text: t("panel.failed") }));
      return;
    }
    if (this.content !== content || !content.contains(list)) return;
    this.rows = rows;
    list.replaceChildren();
    if (!rows.length) list.append(h("li", { class: "muted small pad", text: t("panel.empty") }));
    const names = new Map(rows.map((r) => [r.id, (r.name || r.title || "").trim()]));
    for (const r of rows) state.sessionNames.set(r.id, names.get(r.id) ?? "");
    const now = Date.now();
    for (const s of rows) list.append(this.row(s, now, s.parent_id ? names.get(s.parent_id) || storedForkParent(s.id) : storedForkParent(s.id)));
  }

  redraw(): void {
    if (this.content?.isConnected) void this.render(this.content);
  }

  /** The name a session was saved with, in the row now drawn for it. */
  private showName(id: string, name: string): void {
    const row = this.rows.find((r) => r.id === id);
    if (!row) return;
    row.name = name;
    const el = this.content?.querySelector<HTMLElement>(`.session-row[data-id="${CSS.escape(id)}"] .row-name`);
    if (el) el.textContent = sessionLabel(row);
  }

  private setArchived(on: boolean): void {
    this.archived = on;
    this.redraw();
  }

  private row(s: SessionRow, now: number, parentName: string): HTMLElement {
    const current = s.id === state.sessionId;
    const forked = !!s.parent_id || !!parentName;
    const nameEl = h("span", { class: "row-name", text: sessionLabel(s) });
    const pv = preview(s.last_user_message);
    const actions = h("span", { class: "row-actions" });
    const act = (name: string, label: string, ic: string, run: () => void) => {
      const b = h("button", { class: "icon-btn small", type: "button", "data-act": name, title: label, "aria-label": label }, icon(ic));
      b.addEventListener("click", (e) => {
        e.stopPropagation();
        run();
      });
      actions.append(b);
    };
    act("rename", "Переименовать", "edit", () =>
      editInline(nameEl, (s.name || "").trim(), (v) => {
        const r = saveName(s.id, s.name || "", v);
        if (!r.changed) return;
        const was = s.name;
        s.name = v.trim();
        nameEl.textContent = s.name;
        void r.sent.then((saved) => {
          if (!saved) {
            s.name = was;
            nameEl.textContent = sessionLabel(s);
          } else if (!nameEl.isConnected) {
            // The list was drawn again while the name was on its way, maybe
            // from a read made before it was saved: its row takes the name.
            this.showName(s.id, v.trim());
          }
          this.hooks.renamed();
        });
      }),
    );
    if (!this.archived) act("archive", "В архив", "tray", () => void this.archive(s));
    else {
      act("unarchive", "Вернуть из архива", "restore", () => void this.unarchive(s));
      act("delete", "Удалить", "close", () => void this.remove(s));
    }
    const li = h(
      "li",
      { class: "row session-row" + (current ? " active" : ""), "data-id": s.id, tabindex: "0", role: "button" },
      h("span", { class: forked ? "fork-mark" : "dot" + (current ? " on" : "") }, forked ? icon("fork") : ""),
      h("span", { class: "row-text" }, nameEl, h("span", { class: "row-meta", text: metaLine(s, now, parentName || undefined) }), pv ? h("span", { class: "row-preview", text: pv }) : null),
      actions,
    );
    li.addEventListener("click", (e) => {
      if ((e.target as HTMLElement).closest(".row-actions, .rename-field")) return;
      if (s.id !== state.sessionId) void this.hooks.openSession(s.id);
    });
    li.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.target === li && s.id !== state.sessionId) void this.hooks.openSession(s.id);
    });
    return li;
  }

  private async archive(s: SessionRow): Promise<void> {
    const ok = await confirmDialog({ title: "Убрать сессию в архив?", text: "«" + sessionLabel(s) + "» можно будет вернуть из архива.", confirm: "В архив", harmless: true });
    if (!ok) return;
    try {
      await call("sessions.archive", s.id);
      toast("Сессия перенесена в архив.", "ok");
      this.redraw();
      this.hooks.renamed();
    } catch (e) {
      toast(e instanceof BridgeError && /нет связи/.test(e.message) ? "Нет связи с программой." : "Не удалось убрать сессию в архив: " + (e as Error).message, "error");
    }
  }

  private async unarchive(s: SessionRow): Promise<void> {
    try {
      await call("sessions.unarchive", s.id);
      toast("Сессия возвращена из архива.", "ok");
      this.redraw();
      this.hooks.renamed();
    } catch (e) {
      toast("Не удалось вернуть сессию: " + (e as Error).message, "error");
    }
  }

  private async remove(s: SessionRow): Promise<void> {
    const ok = await confirmDialog({ title: "Удалить сессию?", text: "«" + sessionLabel(s) + "» будет удалена вместе с историей.", confirm: "Удалить" });
    if (!ok) return;
    let answer: unknown;
    try {
      answer = await call("sessions.delete", s.id);
    } catch (e) {
      toast("Не удалось удалить сессию: " + (e as Error).message, "error");
      return;
    }
    if (!answer || typeof answer !== "object") {
      toast("Не удалось удалить сессию.", "error");
      return;
    }
    const wasCurrent = s.id === state.sessionId;
    this.redraw();
    this.hooks.renamed();
    if (wasCurrent) await this.hooks.newSession();
    const out = deleteOutcome(answer as { undo_window_seconds?: unknown });
    if (out.kind === "neutral") toast("Сессия удалена.");
    else if (out.kind === "gone") toast("Сессия удалена безвозвратно.");
    else
      actionNotice("Сессия удалена.", "Отменить", out.ms, () => {
        void call("sessions.undelete", s.id)
          .then(async () => {
            toast("Сессия восстановлена.", "ok");
            this.redraw();
            this.hooks.renamed();
            if (wasCurrent) await this.hooks.openSession(s.id);
          })
          .catch((e) => toast("Не удалось отменить удаление: " + (e as Error).message, "error"));
      });
  }
}
