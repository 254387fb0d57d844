// The viewer tab: pictures shown in the page — what the web view draws
// itself, HEIC and TIFF through the program's decoder (cached), camera raw
// files saved and handed to the system's program — paged, zoomed, panned,
// rotated, full screen.
import { call, callWithBytes, currentEnv } from "../data/api";
import { dataURLBytes } from "../core/data-url";
import { h, clear } from "../core/dom";
import { toast } from "../ui/dialogs";
import type { View } from "../ui/tabs";
import { clampPan, clampScale, fileKind, fitScale, swipePage, unsupportedFormat, zoomAt, type Pan } from "./geometry";
import { fillName } from "../core/name-view";
import { shownName } from "../core/invisible";

export interface ViewerFile {
  name: string;
  type?: string;
  /** A data URL, or bytes. */
  data?: string | Uint8Array;
  /** A file picked natively and not read yet. */
  path?: string;
}

interface Shown {
  url: string;
  w: number;
  h: number;
}

function base64Of(data: string | Uint8Array): string {
  if (typeof data === "string") {
    const at = data.indexOf("base64,");
    return at >= 0 ? data.slice(at + 7) : data;
  }
  let bin = "";
  for (let i = 0; i < data.length; i += 0x8000) bin += String.fromCharCode(...data.subarray(i, i + 0x8000));
  return btoa(bin);
}

async function postJSON<T>(path: string, body: unknown): Promise<{ ok: boolean; data: T }> {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  let data: unknown = {};
  try {
    data = await res.json();
  } catch {
    /* no body */
  }
  return { ok: res.ok, data: (data ?? {}) as T };
}

/**
 * A call that carries the file: in the program its bytes are the call's
 * body, never base64 in JSON; elsewhere its base64 goes to `path` as JSON.
 * A refusal of the program answers like a failed request, with its message.
 */
async function postFile<T>(key: string, path: string, f: ViewerFile): Promise<{ ok: boolean; data: T }> {
  if (currentEnv() !== "desktop") return postJSON<T>(path, { filename: f.name, dataBase64: base64Of(f.data ?? "") });
  const bytes = typeof f.data === "string" ? dataURLBytes(f.data) : (f.data ?? new Uint8Array());
  try {
    const data = await callWithBytes<T>(key, bytes, { filename: f.name });
    return { ok: true, data: (data ?? {}) as T };
  } catch (e) {
    return { ok: false, data: { error: String((e as Error)?.message ?? e) } as T };
  }
}

export class ImageViewer {
  files: ViewerFile[] = [];
  index = 0;
  private seq = 0;
  /** Decoded pictures by file, so paging back needs no new request. */
  private decoded = new WeakMap<ViewerFile, string>();
  private urls: string[] = [];
  scale = 1;
  rotation = 0;
  pan: Pan = { x: 0, y: 0 };
  fitted = true;
  private shown: Shown | null = null;
  private activate: () => void = () => {};
  private deactivate: () => void = () => {};
  /** Decode requests made (tests read it through the page). */
  decodeRequests = 0;

  readonly el: HTMLElement;
  private stage: HTMLElement;
  private img: HTMLImageElement;
  private card: HTMLElement;
  private title: HTMLElement;
  private counter: HTMLElement;
  private dots: HTMLElement;
  private zoomLabel: HTMLElement;

  constructor() {
    this.title = h("span", { class: "iv-title" });
    this.counter = h("span", { class: "iv-counter muted" });
    this.zoomLabel = h("span", { class: "iv-zoom" });
    const btn = (cls: string, text: string, label: string, run: () => void) => h("button", { class: "btn ghost " + cls, type: "button", text, title: label, "aria-label": label, onclick: run });
    const bar = h(
      "div",
      { class: "iv-bar" },
      btn("iv-open", "Открыть…", "Открыть изображение", () => void this.pick()),
      btn("iv-prev", "‹", "Назад", () => this.go(-1)),
      btn("iv-next", "›", "Вперёд", () => this.go(1)),
      this.title,
      this.counter,
      btn("iv-out", "−", "Уменьшить", () => this.zoom(0.8)),
      this.zoomLabel,
      btn("iv-in", "+", "Увеличить", () => this.zoom(1.25)),
      btn("iv-fit", "⤢", "Вписать", () => this.fit()),
      btn("iv-rotate", "⟳", "Повернуть", () => this.rotate()),
      btn("iv-full", "⛶", "Во весь экран", () => void this.fullscreen()),
    );
    this.img = h("img", { class: "iv-img", alt: "", draggable: "false" }) as HTMLImageElement;
    this.card = h("div", { class: "iv-card", hidden: true });
    this.dots = h("div", { class: "iv-dots" });
    this.stage = h("div", { class: "iv-stage", tabindex: "0" }, this.img, this.card);
    this.el = h("div", { class: "image-viewer" }, bar, this.stage, this.dots);
    this.wireGestures();
    new ResizeObserver(() => {
      if (this.fitted) this.fit();
    }).observe(this.stage);
    document.addEventListener("keydown", (e) => this.onKey(e));
  }

  bind(activate: () => void, deactivate: () => void): void {
    this.activate = activate;
    this.deactivate = deactivate;
  }

  open(files: ViewerFile[], index = 0): void {
    this.files = files.slice();
    this.index = Math.min(Math.max(0, index), Math.max(0, files.length - 1));
    this.activate();
    void this.load();
  }

  private go(d: number): void {
    if (this.files.length < 2) return;
    this.index = (this.index + d + this.files.length) % this.files.length;
    void this.load();
  }

  private revoke(): void {
    for (const u of this.urls) URL.revokeObjectURL(u);
    this.urls = [];
  }

  /** Everything given back when the viewer closes. */
  close(): void {
    this.revoke();
  }

  private showCard(text: string, action?: { label: string; run: (b: HTMLButtonElement) => void }): void {
    this.img.hidden = true;
    this.shown = null;
    clear(this.card);
    this.card.hidden = false;
    this.card.append(h("div", { class: "iv-card-text", text }));
    if (action) {
      const b = h("button", { class: "btn iv-external", type: "button", text: action.label }) as HTMLButtonElement;
      b.addEventListener("click", () => action.run(b));
      this.card.append(b);
    }
  }

  private async load(): Promise<void> {
    const my = ++this.seq;
    const f = this.files[this.index];
    fillName(this.title, shownName(f?.name));
    this.counter.textContent = this.files.length ? this.index + 1 + " / " + this.files.length : "";
    this.renderDots();
    this.scale = 1;
    this.rotation = 0;
    this.pan = { x: 0, y: 0 };
    this.fitted = true;
    this.revoke();
    if (!f) return this.showCard("Нет изображения");
    if (f.path && !f.data) {
      this.showCard("Чтение файла…");
      try {
        const r = await call<{ mime: string; base64: string }>("img.read", f.path);
        f.type = r.mime;
        f.data = "data:" + r.mime + ";base64," + r.base64;
      } catch (e) {
        if (my === this.seq) this.showCard("Не удалось прочитать файл: " + (e as Error).message);
        return;
      }
      if (my !== this.seq) return;
      return this.load();
    }
    const kind = fileKind(f.name, f.type ?? "");
    if (kind === "raw") {
      return this.showCard("Встроенный просмотр не поддерживает RAW-файлы", { label: "Сохранить и открыть", run: (b) => void this.external(f, b) });
    }
    const url = this.urlOf(f);
    if (kind === "decode") {
      const cached = this.decoded.get(f);
      if (cached) return this.display(cached, my);
      if (await this.tryNative(url, my)) return;
      if (my !== this.seq) return;
      this.showCard("Декодирование…");
      let r: { ok: boolean; data: { ok?: boolean; dataUrl?: string; error?: string } };
      try {
        this.decodeRequests++;
        r = await postFile("img.decode", "/api/img-decode", f);
      } catch {
        if (my === this.seq) this.showCard("Декодер недоступен");
        return;
      }
      if (my !== this.seq) return;
      if (!r.ok) return this.showCard("Декодер недоступен");
      if (r.data.ok && r.data.dataUrl) {
        this.decoded.set(f, r.data.dataUrl);
        return this.display(r.data.dataUrl, my);
      }
      const fmt = unsupportedFormat(r.data.error ?? "");
      return this.showCard("Формат " + (fmt || "файла") + " не поддерживается", { label: "Открыть во внешней программе", run: (b) => void this.external(f, b) });
    }
    await this.display(url, my);
  }

  private urlOf(f: ViewerFile): string {
    if (typeof f.data === "string") return f.data;
    const u = URL.createObjectURL(new Blob([(f.data ?? new Uint8Array()) as BlobPart], { type: f.type || "application/octet-stream" }));
    this.urls.push(u);
    return u;
  }

  private async tryNative(url: string, my: number): Promise<boolean> {
    const probe = new Image();
    probe.src = url;
    try {
      await probe.decode();
    } catch {
      return false;
    }
    if (my !== this.seq) return true;
    await this.display(url, my);
    return true;
  }

  private async display(url: string, my: number): Promise<void> {
    const probe = new Image();
    probe.src = url;
    try {
      await probe.decode();
    } catch {
      if (my === this.seq) this.showCard("Изображение не открылось");
      return;
    }
    if (my !== this.seq) return;
    this.card.hidden = true;
    this.img.hidden = false;
    this.img.src = url;
    this.shown = { url, w: probe.naturalWidth, h: probe.naturalHeight };
    this.fit();
  }

  private async external(f: ViewerFile, b: HTMLButtonElement): Promise<void> {
    const label = b.textContent;
    b.textContent = "Сохранение…";
    b.disabled = true;
    const line = (text: string) => {
      this.card.querySelector(".iv-outcome")?.remove();
      this.card.append(h("div", { class: "iv-outcome", text }));
    };
    try {
      const saved = await postFile<{ ok?: boolean; path?: string; error?: string }>("file.save", "/api/file-save", f);
      if (!saved.data.ok) return line(saved.data.error || "Не удалось сохранить файл");
      const opened = await postJSON<{ ok?: boolean; error?: string }>("/api/open-file", { path: saved.data.path });
      if (!opened.data.ok) return line(opened.data.error || "Файл сохранён, но не открылся");
      line("Сохранено и открыто: " + saved.data.path);
    } catch {
      line("Не удалось сохранить файл");
    } finally {
      b.textContent = label;
      b.disabled = false;
    }
  }

  // ---- the transform -----------------------------------------------------------

  fit(): void {
    if (!this.shown) return;
    const r = this.stage.getBoundingClientRect();
    if (!r.width || !r.height) return;
    this.scale = fitScale(this.shown.w, this.shown.h, r.width, r.height);
    this.rotation = 0;
    this.pan = { x: 0, y: 0 };
    this.fitted = true;
    this.apply();
  }

  zoom(factor: number, px = 0, py = 0): void {
    if (!this.shown) return;
    const z = zoomAt(this.scale, this.pan, factor, px, py);
    this.scale = z.scale;
    this.pan = z.pan;
    this.fitted = false;
    this.apply();
  }

  rotate(): void {
    this.rotation = (this.rotation + 90) % 360;
    this.apply();
  }

  private apply(): void {
    if (!this.shown) return;
    const r = this.stage.getBoundingClientRect();
    this.scale = clampScale(this.scale);
    this.pan = clampPan(this.pan, this.shown.w, this.shown.h, this.scale, this.rotation, r.width, r.height);
    this.img.style.width = this.shown.w + "px";
    this.img.style.height = this.shown.h + "px";
    this.img.style.transform = `translate(-50%, -50%) translate(${this.pan.x}px, ${this.pan.y}px) rotate(${this.rotation}deg) scale(${this.scale})`;
    this.zoomLabel.textContent = Math.round(this.scale * 1000) / 10 + "%";
    this.el.dataset.scale = String(this.scale);
    this.el.dataset.rotation = String(this.rotation);
  }

  private async fullscreen(): Promise<void> {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    if (this.el.classList.contains("iv-window-full")) {
      this.el.classList.remove("iv-window-full");
      return;
    }
    try {
      await this.el.requestFullscreen();
    } catch {
      this.el.classList.add("iv-window-full");
    }
  }

  private renderDots(): void {
    clear(this.dots);
    const n = this.files.length;
    if (n < 2 || n > 12) return;
    for (let i = 0; i < n; i++) {
      const d = h("button", { class: "iv-dot" + (i === this.index ? " on" : ""), type: "button", "aria-label": String(i + 1) });
      d.addEventListener("click", () => {
        this.index = i;
        void this.load();
      });
      this.dots.append(d);
    }
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.el.isConnected || this.el.offsetParent === null) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target as HTMLElement;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
    const k = e.key;
    let done = true;
    if (k === "Escape") this.deactivate();
    else if (k === "ArrowLeft") this.go(-1);
    else if (k === "ArrowRight") this.go(1);
    else if (k === "+" || k === "=") this.zoom(1.25);
    else if (k === "-" || k === "_") this.zoom(0.8);
    else if (k === "0") this.fit();
    else if (k === "r" || k === "R" || k === "к" || k === "К") this.rotate();
    else if (k === "f" || k === "F" || k === "а" || k === "А") void this.fullscreen();
    else done = false;
    if (done) e.preventDefault();
  }

  private wireGestures(): void {
    let drag: { x: number; y: number; pan: Pan; axis: "" | "x" | "y"; swipe: number } | null = null;
    this.stage.addEventListener("wheel", (e) => {
      if (!this.shown) return;
      e.preventDefault();
      if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        if (Math.abs(e.deltaX) > 60) this.go(e.deltaX > 0 ? 1 : -1);
        return;
      }
      const r = this.stage.getBoundingClientRect();
      this.zoom(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2);
    }, { passive: false });
    this.stage.addEventListener("pointerdown", (e) => {
      // A button of the card keeps its press: a capture by the stage would take its click.
      if ((e.target as Element | null)?.closest?.("button")) return;
      drag = { x: e.clientX, y: e.clientY, pan: { ...this.pan }, axis: "", swipe: 0 };
      this.stage.setPointerCapture(e.pointerId);
    });
    this.stage.addEventListener("pointermove", (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.x;
      const dy = e.clientY - drag.y;
      if (!drag.axis && Math.hypot(dx, dy) > 10) drag.axis = Math.abs(dx) > Math.abs(dy) ? "x" : "y";
      const zoomedIn = this.shown && !this.fitted;
      if (zoomedIn) {
        this.pan = { x: drag.pan.x + dx, y: drag.pan.y + dy };
        this.apply();
      } else if (drag.axis === "x") drag.swipe = dx;
    });
    this.stage.addEventListener("pointerup", () => {
      if (drag && drag.axis === "x" && drag.swipe) {
        const p = swipePage(drag.swipe, this.stage.getBoundingClientRect().width);
        if (p) this.go(p);
      }
      drag = null;
    });
  }

  // ---- opening -------------------------------------------------------------------

  private async pick(): Promise<void> {
    if (currentEnv() === "desktop") {
      try {
        const r = await call<{ files?: Array<{ name: string; path: string }>; index?: number; picked?: { name: string; path: string } }>("img.pick");
        if (r.files?.length && (r.index ?? -1) >= 0) return this.open(r.files.map((f) => ({ name: f.name, path: f.path })), r.index!);
        if (r.picked) return this.open([...this.files, { name: r.picked.name, path: r.picked.path }], this.files.length);
        return;
      } catch (e) {
        const msg = (e as Error).message;
        if (msg.includes("файл не выбран")) return;
        if (!msg.includes("нативный диалог недоступен") && !msg.includes("unknown operation")) return void toast("Не удалось открыть файл: " + msg, "error");
      }
    }
    const input = h("input", { type: "file", class: "iv-input", accept: "image/*,.heic,.heif,.tif,.tiff", multiple: true, hidden: true }) as HTMLInputElement;
    this.el.querySelector(".iv-input")?.remove();
    this.el.append(input);
    input.addEventListener("change", async () => {
      const failed: string[] = [];
      const added: ViewerFile[] = [];
      for (const f of input.files ?? []) {
        try {
          added.push({ name: f.name, type: f.type, data: new Uint8Array(await f.arrayBuffer()) });
        } catch {
          failed.push(shownName(f.name));
        }
      }
      if (failed.length) toast("Не удалось прочитать: " + failed.join(", "), "error");
      if (added.length) this.open([...this.files, ...added], this.files.length);
    });
    input.click();
  }
}

export const imageViewer = new ImageViewer();

/** The tab view of the viewer. */
export function imageViewerView(): View {
  return {
    init(host) {
      if (host.dataset.mounted === "1") return;
      host.append(imageViewer.el);
      host.dataset.mounted = "1";
    },
    onactivate() {
      imageViewer.fit();
    },
    ondeactivate() {},
  };
}
