// The files waiting to go with the next message: read at once when attached,
// each by the path its kind asks for (in-page OCR with the core as fallback,
// the core's PDF and DOCX readers, plain text), shown as chips, and joined
// into the message on send.
import { h, clear } from "../core/dom";
import { shownName } from "../core/invisible";
import { icon } from "../core/icons";
import { toast } from "../ui/dialogs";
import { refusalLine } from "../core/refusals";
import { callWithBytes, currentEnv } from "../data/api";
import type { Attachment } from "../chat/model";
import {
  clipboardName,
  composeMessage,
  cutText,
  dataURLBytes,
  decodeText,
  filesToSend,
  formatSize,
  htmlToText,
  isImage,
  kindOf,
  NOT_EXTRACTED,
  readBadge,
  recognisable,
  viewerOffered,
  type Description,
  type Pending,
  type Recognition,
} from "./kinds";
import { MIN_CONFIDENCE, recognizeInPage } from "./page-ocr";
import type { MergeSource, ViewerInput } from "./text-viewer";

/** The describe button's line while the description is on its way. */
const DESCRIBING = "Описание…";

/** Files whose own text is read, not recognised. */
const READ_KINDS = new Set(["text", "docx"]);

// The viewer's code loads when it is first opened.
const openTextViewer = (input: ViewerInput) => void import("./text-viewer").then((m) => m.openTextViewer(input));
const mergeTables = (sources: MergeSource[]) => import("./text-viewer").then((m) => m.mergeTables(sources));

export const trayHooks = {
  /** The current model's vision flag: true, false or unknown (null). */
  vision: (): boolean | null => null,
  /** Opens the image viewer on these files. */
  view: null as null | ((files: Array<{ name: string; type: string; data: string }>, index: number) => void),
};

interface Answer<T> {
  ok: boolean;
  status: number;
  data: T & { error?: string };
}

async function post<T>(path: string, body: unknown): Promise<Answer<T>> {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  let data: unknown = null;
  try {
    data = await res.json();
  } catch {
    /* no body */
  }
  return { ok: res.ok, status: res.status, data: (data && typeof data === "object" ? data : {}) as T & { error?: string } };
}

/**
 * A call that carries a file. In the program the file itself is the call's
 * body, never base64 in JSON; elsewhere `body` goes to `path` as JSON.
 */
async function postFile<T>(key: string, path: string, p: Pending, request: Record<string, unknown>, body: () => unknown): Promise<Answer<T>> {
  if (currentEnv() !== "desktop" || !p.file) return post<T>(path, body());
  try {
    const data: unknown = await callWithBytes<T>(key, p.file, request);
    return { ok: true, status: 200, data: (data && typeof data === "object" ? data : {}) as T & { error?: string } };
  } catch (e) {
    // A refusal keeps the status the program gave it, as through the shim.
    const given = (e as { status?: unknown })?.status;
    const status = typeof given === "number" && given >= 400 && given <= 599 ? given : 500;
    return { ok: false, status, data: { error: String((e as Error)?.message ?? e) } as T & { error?: string } };
  }
}

/** What a cut kept of the whole, for the message; nothing when the text is whole. */
function cutOf(read: { text: string; truncated: boolean; total: number }): Recognition["cut"] {
  return read.truncated ? { kept: read.text.length, total: read.total } : undefined;
}

function label(engine: unknown, model: unknown): string {
  const e = engine as { label?: string; name?: string; id?: string } | string | undefined;
  if (typeof e === "string" && e) return e;
  if (e && typeof e === "object") return e.label || e.name || e.id || String(model || "") || "server";
  return String(model || "") || "server";
}

function readAsDataURL(f: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });
}

export class AttachmentTray {
  readonly el: HTMLElement;
  files: Pending[] = [];
  ocr: Array<Recognition | undefined> = [];
  vision: Array<Description | undefined> = [];
  /** Mirrors the pending files for the composer's "anything to send?" checks. */
  onChange: (files: Attachment[]) => void = () => {};

  constructor(host: HTMLElement, before: Element | null) {
    this.el = h("div", { class: "attach-tray", hidden: true });
    host.insertBefore(this.el, before);
  }

  /** The file picker button of the composer. */
  pickButton(): HTMLElement {
    const input = h("input", { type: "file", multiple: true, class: "attach-input", hidden: true }) as HTMLInputElement;
    input.addEventListener("change", () => {
      for (const f of input.files ?? []) void this.add(f);
      input.value = "";
    });
    const btn = h("button", { class: "btn ghost attach-btn", type: "button", "aria-label": "Прикрепить файл", title: "Прикрепить файл", onclick: () => input.click() }, icon("clip"));
    return h("span", { class: "attach-pick" }, btn, input);
  }

  /** Files dropped on `area` and images or PDFs pasted into `field` are attached. */
  listen(area: HTMLElement, field: HTMLElement): void {
    area.addEventListener("dragover", (e) => {
      if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
    });
    area.addEventListener("drop", (e) => {
      const list = e.dataTransfer?.files;
      if (!list?.length) return;
      e.preventDefault();
      for (const f of list) void this.add(f);
    });
    field.addEventListener("paste", (e) => {
      for (const item of e.clipboardData?.items ?? []) {
        if (item.kind !== "file") continue;
        const pdf = item.type === "application/pdf";
        if (!pdf && !item.type.startsWith("image/")) continue;
        const blob = item.getAsFile();
        if (!blob) continue;
        e.preventDefault();
        void this.add(new File([blob], clipboardName(new Date(), pdf), { type: pdf ? "application/pdf" : blob.type || "image/png" }));
        return;
      }
    });
  }

  async add(f: File): Promise<void> {
    let data: string;
    try {
      data = await readAsDataURL(f);
    } catch {
      toast("Не удалось прочитать файл " + shownName(f.name), "error");
      return;
    }
    const p: Pending = { name: f.name, size: f.size, type: f.type || "", data, file: f };
    this.files.push(p);
    this.changed();
    const kind = kindOf(p.name, p.type);
    if (kind === "image") void this.pageOcr(p);
    else if (kind === "pdf") void this.pdf(p);
    else if (kind === "docx") void this.docx(p);
    else if (kind === "text") this.plain(p);
  }

  remove(i: number): void {
    this.files.splice(i, 1);
    this.ocr.splice(i, 1);
    this.vision.splice(i, 1);
    this.changed();
  }

  /** The message and its files; the tray is emptied. */
  take(text: string): { text: string; files: Attachment[] } {
    const out = { text: composeMessage(text, this.files, this.ocr, this.vision), files: filesToSend(this.files, this.ocr, trayHooks.vision()) };
    this.files = [];
    this.ocr = [];
    this.vision = [];
    this.changed();
    return out;
  }

  private set(p: Pending, r: Recognition): void {
    const i = this.files.indexOf(p);
    if (i < 0) return;
    this.ocr[i] = r;
    this.render();
  }

  private setVision(p: Pending, d: Description): void {
    const i = this.files.indexOf(p);
    if (i < 0) return;
    this.vision[i] = d;
    this.render();
  }

  private async pageOcr(p: Pending): Promise<void> {
    const i = this.files.indexOf(p);
    if (i < 0 || this.ocr[i]?.done) return;
    this.set(p, { text: "", progress: "OCR: 0%", done: false });
    try {
      const r = await recognizeInPage(p.data, (v) => this.set(p, { text: "", progress: "OCR: " + Math.round(v * 100) + "%", done: false }));
      if (r.text && r.confidence >= MIN_CONFIDENCE) {
        const read = cutText(r.text);
        const { text } = read;
        this.set(p, { text, progress: "OCR: " + text.length + " · tesseract.js (" + r.ms + " мс)", done: true, engine: "tesseract.js", badge: readBadge("OCR", read), cut: cutOf(read) });
        return;
      }
      if (r.text) {
        this.set(p, { text: "", progress: "Текст не найден", done: true, noText: true });
        return;
      }
    } catch (e) {
      // The core takes over.
      console.warn("[ocr] in-page recognition failed:", (e as Error)?.message ?? e);
    }
    await this.coreOcr(p);
  }

  private async coreOcr(p: Pending): Promise<void> {
    this.set(p, { text: "", progress: "OCR: сервер…", done: false });
    try {
      const r = await postFile<{ text?: string; model?: string; engine?: unknown }>("ocr.recognize", "/api/ocr", p, {}, () => ({ image: p.data }));
      if (!r.ok) throw new Error(r.data.error || "HTTP " + r.status);
      const raw = (r.data.text || "").trim();
      if (!raw) return this.set(p, { text: "", progress: "Текст не найден", done: true, noText: true });
      const read = cutText(raw);
      const { text } = read;
      const eng = label(r.data.engine, r.data.model);
      this.set(p, { text, progress: "OCR: " + text.length + " · " + eng, done: true, engine: eng, badge: readBadge("OCR", read), cut: cutOf(read) });
    } catch (e) {
      this.set(p, { text: "", progress: "OCR недоступен", done: true, error: (e as Error).message || "OCR недоступен" });
    }
  }

  private async pdf(p: Pending): Promise<void> {
    this.set(p, { text: "", progress: "PDF: извлечение…", done: false });
    const t0 = performance.now();
    try {
      const r = await postFile<{ text?: string; tables?: unknown[]; model?: string; engine?: unknown; warn?: string }>("pdf.extract", "/api/pdf-extract", p, {}, () => ({ pdf: p.data }));
      if (!r.ok) {
        const err = r.data.error || "HTTP " + r.status;
        return this.set(p, { text: "", progress: err, done: true, error: err });
      }
      const raw = (r.data.text || "").trim();
      const tables = Array.isArray(r.data.tables) ? r.data.tables : [];
      if (!raw && !tables.length) {
        // The module's warning says why, when it gives one.
        const why = typeof r.data.warn === "string" && r.data.warn.trim() ? r.data.warn.trim() : NOT_EXTRACTED;
        return this.set(p, { text: "", progress: why, done: true, error: why });
      }
      const read = cutText(raw);
      const { text } = read;
      const eng = label(r.data.engine, r.data.model);
      this.set(p, { text, tables, progress: "PDF: " + text.length + " · " + eng + " (" + Math.round(performance.now() - t0) + " мс)", badge: readBadge("PDF", read), done: true, engine: eng, cut: cutOf(read) });
    } catch (e) {
      this.set(p, { text: "", progress: (e as Error).message, done: true, error: (e as Error).message });
    }
  }

  private async docx(p: Pending): Promise<void> {
    this.set(p, { text: "", progress: "DOCX: чтение…", done: false });
    try {
      const at = p.data.indexOf("base64,");
      const r = await postFile<{ html?: string }>("docx.toHtml", "/api/docx-to-html", p, {}, () => ({ data: at >= 0 ? p.data.slice(at + 7) : p.data }));
      if (!r.ok) {
        const err = r.data.error || "HTTP " + r.status;
        return this.set(p, { text: "", progress: err, done: true, error: err });
      }
      const all = htmlToText(r.data.html || "");
      if (!all) return this.set(p, { text: "", progress: "В документе нет текста", done: true, error: "В документе нет текста" });
      const read = cutText(all);
      const { text } = read;
      this.set(p, { text, progress: "DOCX: " + text.length, badge: readBadge("DOCX", read), done: true, engine: "docx", cut: cutOf(read) });
    } catch (e) {
      this.set(p, { text: "", progress: (e as Error).message, done: true, error: (e as Error).message });
    }
  }

  private plain(p: Pending): void {
    try {
      const read = cutText(decodeText(dataURLBytes(p.data)));
      const { text } = read;
      this.set(p, { text, progress: "Текст: " + text.length, badge: readBadge("Текст", read), done: true, engine: "text", cut: cutOf(read) });
    } catch {
      this.set(p, { text: "", progress: "Текст не прочитан", done: true, error: "Текст не прочитан" });
    }
  }

  private async describe(p: Pending): Promise<void> {
    this.setVision(p, { description: "", progress: DESCRIBING, done: false });
    try {
      const r = await postFile<{ description?: string; model?: string; engine?: unknown }>("vision.describe", "/api/vision", p, { type: p.type || "image/png" }, () => ({ image: p.data }));
      if (r.data.description) this.setVision(p, { description: r.data.description, progress: "", done: true, model: r.data.model, engine: label(r.data.engine, r.data.model) });
      else this.setVision(p, { description: "", progress: refusalLine("Описание не получено", r.data.error || "HTTP " + r.status), done: false });
    } catch {
      this.setVision(p, { description: "", progress: "Описание недоступно", done: false });
    }
  }

  private changed(): void {
    this.onChange(this.files.map((f) => ({ name: f.name, type: f.type, data: f.data })));
    this.render();
  }

  render(): void {
    clear(this.el);
    this.el.hidden = !this.files.length;
    this.files.forEach((f, i) => {
      const r = this.ocr[i];
      const d = this.vision[i];
      const chip = h("div", { class: "attach-chip", "data-name": f.name }, h("span", { class: "ac-name", text: shownName(f.name) }), h("span", { class: "ac-size muted", text: formatSize(f.size) }));
      if (recognisable(f.name, f.type)) {
        const status = h("span", { class: "ac-status" });
        if (!r) status.textContent = isImage(f.name, f.type) && kindOf(f.name, f.type) !== "image" ? "" : "…";
        else if (!r.done) status.textContent = r.progress;
        else if (r.text) {
          status.classList.add("done");
          const btn = h("button", { class: "ac-open", type: "button", text: r.badge || "OCR: " + r.text.length, title: r.progress });
          btn.addEventListener("click", () => openTextViewer({ kind: READ_KINDS.has(kindOf(f.name, f.type)) ? "text" : "ocr", text: r.text, fileName: f.name, source: r.engine, pdfData: kindOf(f.name, f.type) === "pdf" ? f.data : undefined, pdfFile: kindOf(f.name, f.type) === "pdf" ? f.file : undefined }));
          status.append(btn);
        } else {
          status.classList.add(r.error ? "failed" : "empty");
          status.textContent = r.error ? refusalLine(NOT_EXTRACTED, r.error) : r.progress;
        }
        chip.append(status);
      } else chip.append(h("span", { class: "ac-status muted", text: "по ссылке" }));
      if (isImage(f.name, f.type) || viewerOffered(f.name)) {
        if (isImage(f.name, f.type)) {
          if (d?.done) {
            const text = d.description.length > 44 ? d.description.slice(0, 44) + "…" : d.description;
            chip.append(h("button", { class: "ac-desc", type: "button", text, onclick: () => openTextViewer({ kind: "vision", text: d.description, fileName: f.name, source: d.engine || d.model }) }));
          } else chip.append(h("button", { class: "ac-describe", type: "button", text: d?.progress || "Описать", disabled: d && !d.done && d.progress === DESCRIBING ? true : undefined, onclick: () => void this.describe(f) }));
        }
        chip.append(h("button", { class: "ac-view", type: "button", title: "Просмотр", "aria-label": "Просмотр", onclick: () => this.view(i) }, icon("eye")));
      }
      chip.append(h("button", { class: "ac-remove", type: "button", "aria-label": "Убрать", title: "Убрать", text: "×", onclick: () => this.remove(i) }));
      this.el.append(chip);
    });
    const sources = this.mergeSources();
    if (sources.length >= 2) this.el.append(h("button", { class: "btn ghost ac-merge", type: "button", text: "Объединить в таблицу", onclick: () => void mergeTables(sources) }));
  }

  private mergeSources(): Array<{ name: string; text: string; tables: unknown[] }> {
    const out: Array<{ name: string; text: string; tables: unknown[] }> = [];
    this.files.forEach((f, i) => {
      const r = this.ocr[i];
      const k = kindOf(f.name, f.type);
      if ((k === "image" || k === "pdf") && r?.done && (r.text || r.tables?.length)) out.push({ name: f.name, text: r.text, tables: r.tables ?? [] });
    });
    return out;
  }

  private view(i: number): void {
    const pics = this.files.map((f, j) => ({ f, j })).filter(({ f }) => isImage(f.name, f.type) || viewerOffered(f.name));
    const at = pics.findIndex(({ j }) => j === i);
    trayHooks.view?.(pics.map(({ f }) => ({ name: f.name, type: f.type, data: f.data })), Math.max(0, at));
  }
}
