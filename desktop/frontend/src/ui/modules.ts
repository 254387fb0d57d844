// The modules tab: installed modules as rail icons sharing one tab. A page
// module is its own page in a sandboxed frame; an app module is a panel about
// its program window. Installing, removing and hiding live in the settings.
import { call, currentEnv, reachable } from "../data/api";
import { h, clear, storage } from "../core/dom";
import { icon } from "../core/icons";
import { coreText } from "../core/i18n";
import { confirmDialog, inputDialog, noNativeDialog } from "./dialogs";
import type { TabRegistry, View, TabDescriptor } from "./tabs";
import { shownName } from "../core/invisible";

export const SELECTED_KEY = "quorel.modules.selected";
export const HIDDEN_KEY = "quorel.modules.hidden";
/** Hidden at first start: the sample module that ships with the program. */
const DEFAULT_HIDDEN = ["hello-module"];
const POLL_MS = 4000;
const MAX_RECENT = 10;

export interface EntryWindow {
  open?: boolean;
  port?: number;
  bridged?: boolean;
  document?: string;
  canShow?: boolean;
  canPreview?: boolean;
  unconfined?: boolean;
}

export interface Entry {
  id: string;
  title?: string;
  icon?: string;
  entry?: string;
  kind?: string;
  state?: string;
  reason?: string;
  unconfined?: boolean;
  recent?: string[];
  window?: EntryWindow;
  windowReason?: string;
}

/** Sandbox permissions of a page module's frame. */
export function sandboxOf(isolated: unknown): string {
  return "allow-scripts allow-downloads allow-modals" + (isolated === true ? " allow-same-origin" : "");
}

export function windowSignature(e: Entry): string {
  const w = e.window;
  return [e.kind ?? "", !!w?.open, w?.port ?? 0, !!w?.bridged].join("|");
}

const fileName = (p: string) => p.split(/[/\\]/).pop() || p;

export class Modules {
  private records = new Map<string, Entry>();
  private order: string[] = [];
  private selected = "";
  private loaded = false;
  private mounting = false;
  private host: HTMLElement | null = null;
  private busy = false;
  private note: HTMLElement | null = null;
  private sidePanel: HTMLElement | null = null;
  private poll: ReturnType<typeof setInterval> | 0 = 0;
  private railBox: HTMLElement;
  settingsNote: HTMLElement | null = null;

  constructor(private tabs: TabRegistry, private redrawBar: () => void) {
    this.railBox = h("div", { class: "rail-modules", "aria-label": "Модули" });
    const railTabs = document.querySelector(".rail .rail-tabs");
    railTabs?.after(this.railBox);
    if (storage.get(HIDDEN_KEY) === null) storage.set(HIDDEN_KEY, JSON.stringify(DEFAULT_HIDDEN));
    tabs.views.ModulesView = this.view();
  }

  hidden(): Set<string> {
    try {
      const v = JSON.parse(storage.get(HIDDEN_KEY) ?? "[]");
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
    } catch {
      return new Set();
    }
  }

  private storeHidden(s: Set<string>): void {
    storage.set(HIDDEN_KEY, JSON.stringify([...s]));
  }

  private visible(): string[] {
    const hid = this.hidden();
    return this.order.filter((id) => !hid.has(id));
  }

  titleOf(id: string): string {
    const e = this.records.get(id);
    return shownName(e?.title) || e?.id || id;
  }

  async load(): Promise<void> {
    if (this.loaded) return;
    this.loaded = true;
    let list: Entry[] = [];
    try {
      list = await this.fetchList();
    } catch {
      list = [];
    }
    this.replace(list);
    this.poll = setInterval(() => void this.pollOnce(), POLL_MS);
  }

  private async fetchList(): Promise<Entry[]> {
    const r = await call<{ modules?: Entry[] }>("modules.list");
    return Array.isArray(r?.modules) ? r.modules.filter((e) => e && typeof e.id === "string") : [];
  }

  /** Replaces the whole list: a module whose folder vanished is no longer selectable. */
  replace(list: Entry[]): void {
    const next = new Map<string, Entry>();
    for (const e of list) {
      const old = this.records.get(e.id);
      next.set(e.id, old ? Object.assign(old, e) : e);
      if (old) for (const k of ["window", "windowReason", "recent", "reason", "kind"] as const) if (!(k in e)) delete old[k];
    }
    this.records = next;
    this.order = list.map((e) => e.id);
    const hid = this.hidden();
    if (!this.selected || !next.has(this.selected) || hid.has(this.selected)) {
      const stored = storage.get(SELECTED_KEY) ?? "";
      this.selected = stored && next.has(stored) && !hid.has(stored) ? stored : this.visible()[0] ?? "";
    }
    this.drawRail();
    this.registerTab();
    if (this.tabs.currentId() !== "mods") return;
    void this.drawContent();
    // Whether the tab has a panel follows the module chosen.
    this.redrawBar();
  }

  private drawRail(): void {
    clear(this.railBox);
    for (const id of this.visible()) {
      const e = this.records.get(id)!;
      const b = h("button", { class: "icon-btn rail-btn rail-module" + (id === this.selected ? " active" : ""), type: "button", "data-module": id, "data-module-tile": id, title: this.titleOf(id), "aria-label": this.titleOf(id) }, icon(e.icon || "doc"));
      b.addEventListener("click", () => this.select(id));
      this.railBox.append(b);
    }
  }

  private registerTab(): void {
    const e = this.records.get(this.selected);
    const desc: TabDescriptor = {
      id: "mods",
      label: e ? this.titleOf(e.id) : "Модули",
      icon: e?.icon || "folder",
      order: 15,
      pinned: false,
      mount: "ModulesView",
      // Only a program module has a panel: its window's state and button.
      sidebar: { label: "Модули", render: (content) => this.renderPanel(content), shown: () => this.records.get(this.selected)?.kind === "app" },
      // Only a working program module with a window of its own has one to open.
      primary: e?.kind === "app" && e.window && e.state !== "error" ? { label: "Открыть окно модуля", run: () => void this.openWindowOfSelected() } : null,
    };
    this.tabs.register(desc);
  }

  select(id: string): void {
    if (!this.records.has(id)) return;
    const prev = this.records.get(this.selected);
    if (prev && this.selected !== id && prev.kind !== "app") void call("modules.close", { id: prev.id }).catch(() => {});
    this.selected = id;
    storage.set(SELECTED_KEY, id);
    this.drawRail();
    this.registerTab();
    this.tabs.activate("mods");
    void this.drawContent();
    this.redrawBar();
  }

  instances(): { list: Array<{ id: string; title: string }>; selected: string } {
    const list = this.order.filter((id) => this.records.get(id)?.kind === "app" && this.records.get(id)?.window?.open).map((id) => ({ id, title: this.titleOf(id) }));
    return { list, selected: this.selected };
  }

  listModules(): Array<{ id: string; title: string; hidden: boolean }> {
    const hid = this.hidden();
    return this.order.map((id) => ({ id, title: this.titleOf(id), hidden: hid.has(id) }));
  }

  setHidden(id: string, on: boolean): void {
    const hid = this.hidden();
    if (on) hid.add(id);
    else hid.delete(id);
    this.storeHidden(hid);
    if (on && id === this.selected) this.selected = this.visible()[0] ?? "";
    if (!on && !this.selected) this.selected = id;
    this.drawRail();
    this.registerTab();
    if (this.tabs.currentId() !== "mods") return;
    void this.drawContent();
    // Whether the tab has a panel follows the module chosen.
    this.redrawBar();
  }

  async reload(): Promise<void> {
    try {
      this.replace(await this.fetchList());
    } catch {
      /* the previous list stays */
    }
  }

  private view(): View {
    return {
      init: (host) => {
        this.host = host;
        host.classList.add("modules-view");
      },
      onactivate: (host) => {
        this.host = host;
        void this.drawContent();
      },
      unmount: () => {
        for (const id of this.order) void call("modules.close", { id }).catch(() => {});
      },
    };
  }

  // --- content of the shared tab ------------------------------------------------

  private async drawContent(): Promise<void> {
    const host = this.host;
    if (!host) return;
    const e = this.records.get(this.selected);
    if (!e) {
      clear(host);
      host.append(h("div", { class: "empty-state" }, h("p", { class: "muted", text: this.order.length ? "Все модули скрыты. Включите их в настройках." : "Модули не установлены." })));
      return;
    }
    if (e.state === "error") {
      clear(host);
      host.append(h("div", { class: "module-broken" }, h("h3", { text: "Модуль не работает" }), h("p", { class: "muted", text: "Причина отказа: " + coreText(e.reason ?? "") })));
      return;
    }
    if (e.kind === "app" && !e.entry) {
      clear(host);
      host.append(this.appPanel(e), this.recentTiles(e));
      // Showing the tab re-reads the module's live record.
      const before = windowSignature(e) + JSON.stringify(e.recent ?? []);
      await this.refreshOne(e.id);
      if (this.selected === e.id && windowSignature(e) + JSON.stringify(e.recent ?? []) !== before) this.repaint();
      return;
    }
    if (this.mounting) return;
    this.mounting = true;
    host.dataset.mounting = "1";
    try {
      const r = await call<{ url?: string; isolated?: boolean }>("modules.open", { id: e.id });
      if (this.selected !== e.id) return;
      if (!r?.url) throw new Error("modules: ответ без адреса");
      const frame = h("iframe", { class: "module-frame", title: this.titleOf(e.id), src: r.url, sandbox: sandboxOf(r.isolated) }) as HTMLIFrameElement;
      frame.addEventListener("error", () => host.replaceChildren(h("p", { class: "muted pad", text: "Модуль не найден." })));
      clear(host);
      host.append(frame);
    } catch (err) {
      clear(host);
      host.append(h("p", { class: "muted pad module-fail", text: "Не удалось открыть страницу модуля: " + (err as Error).message }));
    } finally {
      this.mounting = false;
      delete host.dataset.mounting;
    }
  }

  private appPanel(e: Entry): HTMLElement {
    const box = h("div", { class: "app-panel", "data-module-panel": e.id });
    box.append(h("h3", { text: this.titleOf(e.id) + " — приложение" }), h("p", { class: "muted small", text: "Ассистент работает с ним через свой канал." }));
    if (!e.window) {
      box.append(h("p", { text: "Окно этой программы открыть нельзя." }));
      if (e.windowReason) box.append(h("p", { class: "muted small", text: "Почему окна нет: " + e.windowReason }));
      return box;
    }
    const w = e.window;
    const note = h("p", { class: "small app-note", role: "status" });
    this.note = note;
    const toggle = h("button", { class: "btn small", type: "button", "data-act": "window", text: w.open ? "Закрыть окно" : "Открыть окно", disabled: this.busy }) as HTMLButtonElement;
    toggle.addEventListener("click", () => void this.toggleWindow(e));
    const path = h("input", { class: "field", type: "text", placeholder: "Путь к документу", "aria-label": "Путь к документу" }) as HTMLInputElement;
    const show = h("button", { class: "btn small", type: "button", "data-act": "show", text: "Показать", disabled: this.busy }) as HTMLButtonElement;
    show.addEventListener("click", () => void this.showDocument(e, path.value));
    const pic = h("div", { class: "app-picture" });
    const preview = h("button", { class: "btn small ghost", type: "button", "data-act": "preview", text: "Снимок окна", disabled: this.busy }) as HTMLButtonElement;
    preview.addEventListener("click", () => void this.preview(e, pic));
    const sidecar = h("button", { class: "btn small ghost", type: "button", "data-act": "sidecar", text: "Чат рядом с окном" }) as HTMLButtonElement;
    sidecar.addEventListener("click", async () => {
      sidecar.disabled = true;
      try {
        await call("modules.window", { id: e.id, sidecar: true });
      } catch (err) {
        note.textContent = (err as Error).message;
      } finally {
        sidecar.disabled = false;
      }
    });
    const lacks = [!w.canShow ? "показа документа" : "", !w.canPreview ? "снимка окна" : ""].filter(Boolean);
    box.append(
      h(
        "div",
        { class: "app-tile" },
        h("p", { class: "app-state", text: w.open ? `Окно открыто (порт ${w.port ?? "?"})` : "Окно не открыто" }),
        w.open ? h("p", { class: "small " + (w.bridged ? "good" : "warn"), text: w.bridged ? "Канал ассистента переключён в окно." : "Канал ассистента не переключён в окно." }) : null,
        h("div", { class: "ob-row" }, toggle, w.open && w.canPreview ? preview : null, w.open && currentEnv() === "desktop" ? sidecar : null),
        w.open && w.canShow ? h("div", { class: "ob-row" }, path, show) : null,
        w.open && w.document ? h("p", { class: "small", text: "Документ: " + shownName(w.document) }) : null,
        lacks.length ? h("p", { class: "muted small", text: "Модуль не умеет: " + lacks.join(", ") + "." }) : null,
        w.unconfined || e.unconfined ? h("p", { class: "small warn", text: "Программа модуля ничем не ограничена в доступе к файлам." }) : null,
        pic,
        note,
      ),
    );
    return box;
  }

  private recentTiles(e: Entry): HTMLElement {
    const box = h("div", { class: "recent-tiles", "data-recent": e.id });
    const paths = (e.recent ?? []).slice(0, MAX_RECENT);
    if (!paths.length) {
      box.append(h("p", { class: "muted small", text: "В программе пока не открывали файлов." }));
      return box;
    }
    for (const p of paths) {
      const b = h("button", { class: "recent-tile", type: "button", title: shownName(p) }, h("strong", { text: shownName(fileName(p)) }), h("span", { class: "muted small", text: shownName(p) })) as HTMLButtonElement;
      b.addEventListener("click", async () => {
        b.disabled = true;
        try {
          await call("modules.window", { id: e.id, path: p });
          await this.reload();
          void this.drawContent();
        } catch (err) {
          box.append(h("p", { class: "small error", text: (err as Error).message }));
        } finally {
          b.disabled = false;
        }
      });
      box.append(b);
    }
    return box;
  }

  private setBusy(on: boolean): void {
    this.busy = on;
    for (const b of document.querySelectorAll<HTMLButtonElement>('.app-panel [data-act="window"], .app-panel [data-act="show"], .app-panel [data-act="preview"]')) b.disabled = on;
  }

  private async toggleWindow(e: Entry): Promise<void> {
    if (this.busy) return;
    this.setBusy(true);
    try {
      if (e.window?.open) {
        await call("modules.windowClose", { id: e.id });
        e.window = { ...e.window, open: false };
      } else {
        const r = await call<EntryWindow & { note?: string }>("modules.window", { id: e.id });
        e.window = { ...e.window, open: !!r?.open, port: r?.port, bridged: r?.bridged, document: r?.document };
      }
      this.busy = false;
      await this.refreshOne(e.id);
      this.repaint();
    } catch (err) {
      if (this.note) this.note.textContent = (err as Error).message;
    } finally {
      this.setBusy(false);
    }
  }

  private async showDocument(e: Entry, path: string): Promise<void> {
    if (!path.trim()) {
      if (this.note) this.note.textContent = "Путь не указан.";
      return;
    }
    if (this.busy) return;
    this.setBusy(true);
    try {
      const r = await call<{ note?: string }>("modules.window", { id: e.id, path: path.trim() });
      if (r?.note) throw new Error(r.note);
      await this.refreshOne(e.id);
      this.busy = false;
      this.repaint();
      if (this.note) this.note.textContent = "Документ показан.";
    } catch (err) {
      if (this.note) this.note.textContent = (err as Error).message;
    } finally {
      this.setBusy(false);
    }
  }

  private async preview(e: Entry, pic: HTMLElement): Promise<void> {
    if (this.busy) return;
    this.setBusy(true);
    try {
      const r = await call<{ mime?: string; data?: string; note?: string }>("modules.windowPreview", { id: e.id });
      clear(pic);
      pic.append(h("img", { src: `data:${r?.mime || "image/png"};base64,${r?.data ?? ""}`, alt: "Снимок окна" }), h("p", { class: "muted small", text: r?.note || "Снимок окна программы." }));
    } catch (err) {
      if (this.note) this.note.textContent = (err as Error).message;
    } finally {
      this.setBusy(false);
    }
  }

  private async openWindowOfSelected(): Promise<void> {
    const e = this.records.get(this.selected);
    if (e?.kind === "app" && e.window && !e.window.open) await this.toggleWindow(e);
  }

  /** Re-reads the list and takes one module's live fields. */
  private async refreshOne(id: string): Promise<void> {
    try {
      const list = await this.fetchList();
      const fresh = list.find((x) => x.id === id);
      const e = this.records.get(id);
      if (fresh && e) for (const k of ["kind", "window", "windowReason", "recent"] as const) (e as unknown as Record<string, unknown>)[k] = fresh[k];
    } catch {
      /* silence never counts as closed */
    }
  }

  private repaint(): void {
    if (this.tabs.currentId() === "mods") {
      const e = this.records.get(this.selected);
      if (e?.kind === "app" && this.host) {
        clear(this.host);
        this.host.append(this.appPanel(e), this.recentTiles(e));
      }
    }
    if (this.sidePanel?.isConnected) this.renderPanel(this.sidePanel);
    this.redrawBar();
  }

  private async pollOnce(): Promise<void> {
    const anyOpen = [...this.records.values()].some((e) => e.window?.open);
    const sideApp = this.sidePanel?.isConnected && this.records.get(this.selected)?.kind === "app";
    if (!anyOpen && !sideApp) return;
    let list: Entry[];
    try {
      list = await this.fetchList();
    } catch {
      return;
    }
    let sigChanged = false;
    let recentChanged = false;
    for (const fresh of list) {
      const e = this.records.get(fresh.id);
      if (!e) continue;
      const before = windowSignature(e);
      const recentBefore = JSON.stringify(e.recent ?? []);
      e.kind = fresh.kind;
      e.window = fresh.window;
      e.windowReason = fresh.windowReason;
      e.recent = fresh.recent;
      if (windowSignature(e) !== before) sigChanged = true;
      if (JSON.stringify(e.recent ?? []) !== recentBefore) recentChanged = true;
    }
    if (sigChanged) this.repaint();
    else if (recentChanged && this.host && this.tabs.currentId() === "mods") {
      const e = this.records.get(this.selected);
      const old = this.host.querySelector(".recent-tiles");
      if (e && old) old.replaceWith(this.recentTiles(e));
    }
  }

  // --- side panel -----------------------------------------------------------------

  renderPanel(content: HTMLElement): void {
    this.sidePanel = content;
    clear(content);
    const e = this.records.get(this.selected);
    if (!e) {
      content.append(h("p", { class: "muted small pad", text: "Модули не установлены." }));
      return;
    }
    if (e.kind !== "app") {
      content.append(h("div", { class: "section-label", text: this.titleOf(e.id) }), h("p", { class: "muted small pad", text: "В этом модуле панель не используется" }));
      return;
    }
    const w = e.window;
    const note = h("p", { class: "small pad" });
    const btn = h("button", { class: "btn small", type: "button", text: w?.open ? "Закрыть окно" : "Открыть окно", disabled: !w }) as HTMLButtonElement;
    btn.addEventListener("click", async () => {
      btn.disabled = true;
      try {
        if (w?.open) await call("modules.windowClose", { id: e.id });
        else await call("modules.window", { id: e.id });
        await this.reload();
        this.renderPanel(content);
      } catch (err) {
        note.textContent = (err as Error).message;
        btn.disabled = false;
      }
    });
    const others = this.order.filter((id) => id !== e.id && this.records.get(id)?.kind === "app" && this.records.get(id)?.window?.open);
    content.append(
      h("div", { class: "section-label", text: this.titleOf(e.id) }),
      h("p", { class: "small pad", text: w?.open ? `Окно открыто (порт ${w.port ?? "?"})` : "Окно не открыто" }),
      w?.open ? h("p", { class: "small pad " + (w.bridged ? "good" : "warn"), text: w.bridged ? "Канал переключён в окно" : "Канал не переключён" }) : "",
      h("div", { class: "pad" }, btn),
      note,
      h("div", { class: "section-label", text: "Другие окна" }),
      ...(others.length ? others.map((id) => h("button", { class: "row", type: "button", text: this.titleOf(id), onclick: () => this.select(id) })) : [h("p", { class: "muted small pad", text: "Других окон нет." })]),
    );
  }

  // --- settings ---------------------------------------------------------------------

  async installFromPicker(): Promise<void> {
    let path: string | undefined;
    if (currentEnv() === "desktop" && reachable("modules.pickFolder")) {
      try {
        const r = await call<unknown>("modules.pickFolder");
        path = typeof r === "string" ? r : typeof (r as { path?: unknown })?.path === "string" ? (r as { path: string }).path : undefined;
      } catch (e) {
        if (!noNativeDialog(e)) {
          this.say((e as Error).message);
          return;
        }
        path = await inputDialog({ title: "Установить модуль", text: "Папка модуля (с файлом module.json)", confirm: "Установить", hint: "/путь/к/модулю" });
      }
    } else path = await inputDialog({ title: "Установить модуль", text: "Папка модуля (с файлом module.json)", confirm: "Установить", hint: "/путь/к/модулю" });
    if (path && path.trim()) await this.installPath(path.trim());
  }

  private say(text: string): void {
    if (this.settingsNote) this.settingsNote.textContent = text;
  }

  async installPath(path: string): Promise<void> {
    this.say("Устанавливаю…");
    try {
      const e = await call<Entry>("modules.install", { path });
      const hid = this.hidden();
      if (e?.id) hid.delete(e.id);
      this.storeHidden(hid);
      await this.reload();
      this.tabs.setEnabled("mods", true);
      this.onSettingsChanged();
      this.say("Установлен модуль «" + (e?.title || e?.id || "") + "».");
    } catch (err) {
      this.say((err as Error).message);
    }
  }

  async uninstallModule(id: string): Promise<void> {
    const title = this.titleOf(id);
    if (!(await confirmDialog({ title: "Убрать модуль: " + title, text: "Папка модуля будет удалена.", confirm: "Убрать" }))) return;
    this.say("Удаляю…");
    try {
      await call("modules.uninstall", { id });
      const hid = this.hidden();
      hid.delete(id);
      this.storeHidden(hid);
      if (this.selected === id) {
        this.selected = "";
        storage.remove(SELECTED_KEY);
      }
      await this.reload();
      this.onSettingsChanged();
      this.say("Модуль «" + title + "» убран.");
    } catch (err) {
      this.say((err as Error).message);
    }
  }

  /** Rebuilds the settings rows when they are shown. */
  onSettingsChanged: () => void = () => {};

  settingsSection(): HTMLElement[] {
    const rows = h("div", { class: "set-group modules-settings" });
    const note = h("p", { class: "small set-msg", role: "status" });
    this.settingsNote = note;
    const draw = () => {
      clear(rows);
      for (const m of this.listModules()) {
        const cb = h("input", { type: "checkbox", class: "switch", "aria-label": "Показывать " + m.title }) as HTMLInputElement;
        cb.checked = !m.hidden;
        cb.addEventListener("change", () => this.setHidden(m.id, !cb.checked));
        const rm = h("button", { class: "btn small ghost", type: "button", text: "Убрать", "data-remove": m.id, onclick: () => void this.uninstallModule(m.id) });
        rows.append(h("div", { class: "set-row", "data-module-row": m.id }, h("span", { text: m.title }), h("span", { class: "ob-row" }, cb, rm)));
      }
    };
    draw();
    this.onSettingsChanged = () => (rows.isConnected ? draw() : undefined);
    return [
      h("h3", { class: "help-h", text: "Модули" }),
      rows,
      h("div", { class: "ob-row" }, h("button", { class: "btn small", type: "button", "data-act": "install-module", text: "Установить модуль…", onclick: () => void this.installFromPicker() })),
      note,
    ];
  }
}

let modules: Modules | null = null;

export function startModules(tabs: TabRegistry, redrawBar: () => void): Modules {
  modules = new Modules(tabs, redrawBar);
  void modules.load();
  return modules;
}

/** Pills of the module bar in the shared modules tab: the open app-module windows. */
export function modulePills(): HTMLElement[] {
  if (!modules) return [];
  const m = modules;
  const { list, selected } = m.instances();
  return list.map((x) => h("button", { class: "pill" + (x.id === selected ? " active" : ""), type: "button", "data-module-pill": x.id, title: x.title, text: x.title, onclick: () => m.select(x.id) }));
}

export function modulesSettings(): HTMLElement[] {
  return modules ? modules.settingsSection() : [];
}
