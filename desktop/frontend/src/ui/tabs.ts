// The tab registry: the one owner of which view of the main window is shown.
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { t, tn } from "../core/i18n";

export interface SidebarDecl {
  label?: string;
  icon?: string;
  section?: string;
  render?: (content: HTMLElement, d: TabDescriptor) => void | Promise<void>;
  /** Whether the panel has anything to show now; without it, it always has. */
  shown?: () => boolean;
}

export interface TabDescriptor {
  id: string;
  label: string;
  icon?: string;
  order?: number;
  mount?: string | null;
  pinned?: boolean;
  rail?: boolean;
  sidebar?: SidebarDecl | null;
  primary?: { label: string; run: () => void } | null;
}

export interface View {
  init(host: HTMLElement, ctx?: unknown): void;
  unmount?(host: HTMLElement): void;
  serialize?(): unknown;
  restore?(state: unknown): void;
  onactivate?(host: HTMLElement): void;
  ondeactivate?(host: HTMLElement): void;
}

const DISABLED_KEY = "quorel.tabs.disabled";

function readDisabled(): string[] | null {
  const raw = storage.get(DISABLED_KEY);
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : null;
  } catch {
    return null;
  }
}

export function hostIdOf(id: string): string {
  return "plugin-" + id.replace(/[^A-Za-z0-9_-]/g, "-");
}

export interface TabElements {
  rail: HTMLElement;
  strip: HTMLElement;
  plugins: HTMLElement;
  chatArea: HTMLElement[];
  viewsArea: HTMLElement;
}

export class TabRegistry {
  private descs = new Map<string, TabDescriptor>();
  private buttons = new Map<string, HTMLButtonElement>();
  private hosts = new Map<string, HTMLElement>();
  private mounted = new Set<string>();
  private contexts = new Map<string, unknown>();
  private active = "chat";
  private subs: Array<(id: string) => void> = [];
  private badges = new Map<string, number>();
  private disabled: Set<string>;
  private storedList: boolean;
  /** Page-global view objects by mount name. */
  views: Record<string, View | ((host: HTMLElement, ctx?: unknown) => void) | undefined> = {};

  constructor(private els: TabElements) {
    const stored = readDisabled();
    this.storedList = stored !== null;
    this.disabled = new Set(stored ?? []);
  }

  seedDisabled(ids: string[]): void {
    if (this.storedList) return;
    for (const id of ids) this.disabled.add(id);
    this.storedList = true;
    this.store();
  }

  private store(): void {
    storage.set(DISABLED_KEY, JSON.stringify([...this.disabled]));
  }

  register(d: TabDescriptor): TabDescriptor | undefined {
    if (!d || !d.id) return undefined;
    const desc: TabDescriptor = { icon: "folder", ...d, order: d.order ?? 100 };
    const had = this.descs.has(d.id);
    this.descs.set(d.id, desc);
    const btn = this.drawButton(desc, this.buttons.get(d.id));
    if (!had) {
      const box = desc.rail ? this.els.rail : desc.pinned ? this.els.strip : this.els.plugins;
      box.append(btn);
      const sorted = [...box.children]
        .filter((c): c is HTMLButtonElement => c instanceof HTMLButtonElement && !!c.dataset.tab)
        .sort((a, b) => this.orderOf(a.dataset.tab!) - this.orderOf(b.dataset.tab!));
      for (const c of sorted) box.append(c);
      if (box === this.els.strip && this.els.plugins.parentElement === box) box.append(this.els.plugins);
    }
    this.buttons.set(d.id, btn);
    btn.hidden = this.disabled.has(d.id) && d.id !== "chat";
    return desc;
  }

  private orderOf(id: string): number {
    return this.descs.get(id)?.order ?? 999;
  }

  private drawButton(d: TabDescriptor, old?: HTMLButtonElement): HTMLButtonElement {
    const btn = old ?? (h("button", { class: "tab", type: "button", role: "tab" }) as HTMLButtonElement);
    btn.replaceChildren();
    btn.dataset.tab = d.id;
    btn.classList.toggle("rail-tab", !!d.rail);
    btn.append(icon(d.icon ?? "folder"));
    if (!d.rail) btn.append(h("span", { class: "tab-label", text: t(d.label) }));
    btn.title = t(d.label);
    btn.append(h("span", { class: "badge", hidden: true }));
    btn.setAttribute("aria-selected", String(this.active === d.id));
    btn.classList.toggle("active", this.active === d.id);
    if (!old) btn.addEventListener("click", () => this.activate(btn.dataset.tab!));
    this.paintBadge(d.id, btn);
    return btn;
  }

  private paintBadge(id: string, btn = this.buttons.get(id)): void {
    if (!btn) return;
    const d = this.descs.get(id);
    const n = this.badges.get(id) ?? 0;
    const b = btn.querySelector<HTMLElement>(".badge");
    if (b) {
      b.hidden = n <= 0;
      b.textContent = n > 99 ? "99+" : n > 0 ? String(n) : "";
    }
    const label = d ? t(d.label) : id;
    btn.setAttribute("aria-label", n > 0 ? label + ", " + (n > 99 ? tn("unread", n, "99+") : tn("unread", n)) : label);
  }

  activate(id: string, context?: unknown): boolean {
    const d = this.descs.get(id);
    if (!d || (id !== "chat" && this.disabled.has(id))) return false;
    if (context !== undefined) this.contexts.set(id, context);
    if (this.active === id) return true;
    const prev = this.active;
    this.buttons.get(prev)?.classList.remove("active");
    this.buttons.get(prev)?.setAttribute("aria-selected", "false");
    if (prev !== "chat") {
      const host = this.hosts.get(prev);
      if (host) {
        host.hidden = true;
        this.callView(prev, "ondeactivate", host);
      }
    }
    this.active = id;
    const btn = this.buttons.get(id);
    btn?.classList.add("active");
    btn?.setAttribute("aria-selected", "true");
    if (id === "chat") {
      for (const el of this.els.chatArea) el.hidden = false;
      this.els.viewsArea.hidden = true;
    } else {
      let host = this.hosts.get(id);
      if (!host) {
        host = h("div", { class: "view-host", id: hostIdOf(id) });
        this.els.viewsArea.append(host);
        this.hosts.set(id, host);
      }
      for (const other of this.hosts.values()) other.hidden = other !== host;
      for (const el of this.els.chatArea) el.hidden = true;
      this.els.viewsArea.hidden = false;
      this.mountView(id, host);
      this.callView(id, "onactivate", host);
    }
    for (const fn of [...this.subs]) {
      try {
        fn(id);
      } catch (e) {
        console.error("[tabs] subscriber failed", e);
      }
    }
    return true;
  }

  open(id: string, context?: unknown): boolean {
    return this.activate(id, context);
  }

  private viewObject(id: string): View | undefined {
    const name = this.descs.get(id)?.mount;
    // Only the page's own views: a name from a plugin's manifest never reaches
    // an inherited property such as "constructor" or "__proto__".
    if (!name || !Object.hasOwn(this.views, name)) return undefined;
    const v = this.views[name];
    if (typeof v === "function") return { init: v };
    return v;
  }

  private mountView(id: string, host: HTMLElement): void {
    if (this.mounted.has(id) || host.dataset.mounted === "1") return;
    const v = this.viewObject(id);
    if (!v) return;
    try {
      v.init(host, this.contexts.get(id));
      host.dataset.mounted = "1";
      this.mounted.add(id);
    } catch (e) {
      console.error("[tabs] view", id, "failed to start", e);
    }
  }

  private callView(id: string, fn: "onactivate" | "ondeactivate", host: HTMLElement): void {
    const v = this.viewObject(id);
    try {
      v?.[fn]?.(host);
    } catch (e) {
      console.error("[tabs] view", id, fn, e);
    }
  }

  deactivate(id: string): void {
    if (id === this.active && id !== "chat") this.activate("chat");
    else if (id !== "chat") {
      const host = this.hosts.get(id);
      if (host) host.hidden = true;
    }
  }

  close(id: string): void {
    this.deactivate(id);
  }

  currentId(): string {
    return this.active;
  }

  get(id: string): TabDescriptor | undefined {
    return this.descs.get(id);
  }

  list(): TabDescriptor[] {
    return [...this.descs.values()];
  }

  onChange(fn: (id: string) => void): void {
    this.subs.push(fn);
  }

  setBadge(id: string, n: number): void {
    if (typeof n === "number" && n > 0 && Number.isFinite(n)) this.badges.set(id, Math.floor(n));
    else this.badges.delete(id);
    this.paintBadge(id);
  }

  setEnabled(id: string, on: boolean): boolean {
    if (id === "chat" || !this.descs.has(id)) return false;
    if (!on && this.active === id) this.activate("chat");
    if (on) this.disabled.delete(id);
    else this.disabled.add(id);
    const btn = this.buttons.get(id);
    if (btn) btn.hidden = !on;
    this.store();
    return true;
  }

  isEnabled(id: string): boolean {
    return this.descs.has(id) && id !== "chat" && !this.disabled.has(id);
  }

  remove(id: string): void {
    if (id === "chat") return;
    if (this.active === id) this.activate("chat");
    this.buttons.get(id)?.remove();
    this.buttons.delete(id);
    this.descs.delete(id);
  }

  viewOf(id: string) {
    const self = this;
    const fwd = (name: keyof View) => (...a: unknown[]) => {
      const v = self.viewObject(id) as unknown as Record<string, ((...x: unknown[]) => unknown) | undefined>;
      return v?.[name]?.(...a);
    };
    return {
      open: (ctx?: unknown) => self.activate(id, ctx),
      close: () => self.deactivate(id),
      serialize: fwd("serialize"),
      restore: fwd("restore"),
      onactivate: fwd("onactivate"),
      ondeactivate: fwd("ondeactivate"),
      get root() {
        return self.hosts.get(id) ?? null;
      },
    };
  }
}
