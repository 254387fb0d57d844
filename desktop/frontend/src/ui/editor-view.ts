// The editor tab: Markdown documents as rich text, and existing DOCX files
// edited in place (the foreign-document mode: text and inline marks only,
// saved back into the opened package by the program).
import { call, callWithBytes, currentEnv } from "../data/api";
import { h } from "../core/dom";
import { confirmDialog, inputDialog, toast } from "./dialogs";
import type { View } from "./tabs";
import { refusalLine, refusalText } from "../core/refusals";
import { MAX_DOCX_BYTES, cleanForSave, countPlates, fileStem, isDocxName, type SigNode } from "../editor/doc-rules";
import type { ForeignState } from "../editor/tiptap-editor";

type Kit = typeof import("../editor/tiptap-editor");
type Editor = import("../editor/tiptap-editor").Editor;

export interface EditorDocument {
  text: string;
  name: string;
}

const PLACEHOLDER = "Начните печатать или вставьте текст (Ctrl+V)";
const STRUCTURE_REASON = "Недоступно: структура открытого документа DOCX сохраняется как есть";
const SHAPE_REASON = "Недоступно: форма таблиц открытого документа DOCX сохраняется как есть";

const notice = {
  exportFailed: "Не удалось выгрузить документ",
  exported: "Документ выгружен",
  openFailed: "Не удалось открыть документ DOCX",
  tooLarge: (mb: number) => `Файл слишком большой: не больше ${mb} МБ`,
  opened: "Документ открыт: меняйте текст и начертание, структура сохранится",
  saveFailed: "Не удалось сохранить документ",
  saved: "Документ сохранён",
  converted: "Документ переведён в обычный режим",
  refused: "В открытом документе DOCX можно менять только текст и начертание",
  noParagraph: "Новый абзац в открытом документе DOCX не добавить: текст продолжится в этом абзаце. Нужны новые абзацы — «Перевести в обычный документ»",
  copied: "Markdown скопирован",
};

let kitLoading: Promise<Kit> | null = null;

/** The editor's library and style sheet, fetched once. */
function loadKit(): Promise<Kit> {
  if (!document.querySelector('link[data-editor-css]')) {
    document.head.append(h("link", { rel: "stylesheet", href: "/editor.css", "data-editor-css": "1" }));
  }
  kitLoading ??= import("../editor/tiptap-editor").catch((e) => {
    kitLoading = null;
    throw e;
  });
  return kitLoading;
}

interface Btn {
  el: HTMLButtonElement;
  title: string;
  structure?: "doc" | "shape";
}

class DocumentEditor implements View {
  private editor: Editor | null = null;
  private kit: Kit | null = null;
  private host: HTMLElement | null = null;
  private doc: EditorDocument = { text: "", name: "document" };
  private pending: EditorDocument | null = null;
  private foreign: ForeignState = { on: false, guard: true, refused: 0 };
  private sessionId = "";
  private visible = false;
  private buttons = new Map<string, Btn>();
  private tableBar!: HTMLElement;
  private foreignNote!: HTMLElement;
  private saveBtn!: HTMLButtonElement;
  private convertBtn!: HTMLButtonElement;
  private fileInput!: HTMLInputElement;
  private lastRefuseNote = 0;
  private lastRefuseText = "";
  private ready: Promise<void> | null = null;

  init(host: HTMLElement, ctx?: unknown): void {
    if (this.host) return;
    this.host = host;
    const doc = ctx as EditorDocument | undefined;
    if (doc && typeof doc.text === "string") this.pending = { text: doc.text, name: doc.name || "document" };
    this.build(host);
    this.ready = loadKit()
      .then((kit) => {
        this.kit = kit;
        this.foreign.onRefuse = (what) => this.refusedNote(what === "paragraph" ? notice.noParagraph : notice.refused);
        this.editor = kit.createEditor({ element: host.querySelector<HTMLElement>(".ed-content")!, placeholder: PLACEHOLDER, foreign: this.foreign, onChange: () => this.paint() });
        host.classList.add("ed-ready");
        if (this.pending) this.applyPending();
        this.paint();
        if (this.visible) this.editor.commands.focus();
      })
      .catch((e) => {
        console.error("[editor] the editor failed to load", e);
        host.querySelector(".ed-content")?.append(h("p", { class: "muted", text: "Редактор не загрузился: " + String((e as Error)?.message ?? e) }));
      });
  }

  onactivate(): void {
    this.visible = true;
    document.addEventListener("keydown", this.keys);
    if (this.editor && this.pending) this.applyPending();
    this.editor?.commands.focus();
  }

  ondeactivate(): void {
    this.visible = false;
    document.removeEventListener("keydown", this.keys);
    this.editor?.commands.blur();
  }

  serialize(): EditorDocument {
    return { text: this.editor && this.kit ? this.kit.toMarkdown(this.editor) : this.doc.text, name: this.doc.name };
  }

  restore(state: unknown): void {
    const s = state as EditorDocument | null;
    if (s && typeof s.text === "string") this.load({ text: s.text, name: s.name || "document" });
  }

  unmount(): void {
    if (this.sessionId) this.discard(this.sessionId);
    this.sessionId = "";
    this.foreign.on = false;
    this.editor?.destroy();
    this.editor = null;
    this.host = null;
    this.pending = null;
  }

  /** Loads a Markdown document now, or at the next show. */
  load(doc: EditorDocument): void {
    this.pending = doc;
    if (this.editor && this.visible) this.applyPending();
  }

  /** Resolves once the editor is built (or failed to build). */
  whenReady(): Promise<void> {
    return this.ready ?? Promise.resolve();
  }

  private applyPending(): void {
    const d = this.pending;
    if (!d || !this.editor || !this.kit) return;
    this.pending = null;
    if (this.foreign.on) this.leaveForeign();
    this.doc = { text: d.text, name: d.name };
    this.kit.loadMarkdown(this.editor, d.text);
    this.editor.commands.focus();
  }

  private keys = (e: KeyboardEvent): void => {
    if (!this.visible) return;
    if (e.key === "Escape" && !document.querySelector(".modal-back, .dialog")) {
      e.preventDefault();
      (window.quorel?.tabs as { deactivate?: (id: string) => void } | undefined)?.deactivate?.("editor");
    } else if ((e.ctrlKey || e.metaKey) && (e.key === "y" || e.key === "Y")) {
      e.preventDefault();
      this.editor?.commands.redo();
    }
  };

  // ---- building ----

  private btn(id: string, label: string, title: string, run: () => void, structure?: "doc" | "shape"): HTMLButtonElement {
    const el = h("button", { class: "ed-btn", type: "button", "data-cmd": id, title, "aria-label": title, text: label, onclick: (e: Event) => {
      e.preventDefault();
      run();
    } }) as HTMLButtonElement;
    el.addEventListener("mousedown", (e) => e.preventDefault());
    this.buttons.set(id, { el, title, structure });
    return el;
  }

  private chain() {
    return this.editor!.chain().focus();
  }

  private build(host: HTMLElement): void {
    const tb = h("div", { class: "ed-toolbar", role: "toolbar", "aria-label": "Форматирование" });
    tb.append(
      this.btn("bold", "Ж", "Полужирный (Ctrl+B)", () => this.chain().toggleBold().run()),
      this.btn("italic", "К", "Курсив (Ctrl+I)", () => this.chain().toggleItalic().run()),
      this.btn("underline", "Ч", "Подчёркнутый (Ctrl+U)", () => this.chain().toggleUnderline().run()),
      this.btn("strike", "S", "Зачёркнутый", () => this.chain().toggleStrike().run()),
      this.btn("superscript", "x²", "Надстрочный", () => this.chain().toggleSuperscript().run()),
      this.btn("subscript", "x₂", "Подстрочный", () => this.chain().toggleSubscript().run()),
      h("span", { class: "ed-sep" }),
      this.btn("h1", "H1", "Заголовок 1", () => this.chain().toggleHeading({ level: 1 }).run(), "doc"),
      this.btn("h2", "H2", "Заголовок 2", () => this.chain().toggleHeading({ level: 2 }).run(), "doc"),
      this.btn("h3", "H3", "Заголовок 3", () => this.chain().toggleHeading({ level: 3 }).run(), "doc"),
      this.btn("bulletList", "•", "Маркированный список", () => this.chain().toggleBulletList().run(), "doc"),
      this.btn("orderedList", "1.", "Нумерованный список", () => this.chain().toggleOrderedList().run(), "doc"),
      this.btn("blockquote", "❝", "Цитата", () => this.chain().toggleBlockquote().run(), "doc"),
      this.btn("link", "🔗", "Ссылка", () => void this.link(), "doc"),
      this.btn("table", "▦", "Вставить таблицу", () => this.insertTable(), "doc"),
      h("span", { class: "ed-sep" }),
      this.btn("undo", "↶", "Отменить (Ctrl+Z)", () => this.chain().undo().run()),
      this.btn("redo", "↷", "Повторить (Ctrl+Y)", () => this.chain().redo().run()),
      h("span", { class: "ed-grow" }),
      this.btn("close", "✕", "Закрыть редактор (Esc)", () => (window.quorel?.tabs as { deactivate?: (id: string) => void } | undefined)?.deactivate?.("editor")),
    );
    this.tableBar = h("div", { class: "ed-tablebar", role: "toolbar", "aria-label": "Таблица" });
    this.tableBar.hidden = true;
    this.tableBar.append(
      this.btn("rowBefore", "+ строка выше", "Добавить строку выше", () => this.chain().addRowBefore().run(), "shape"),
      this.btn("rowAfter", "+ строка ниже", "Добавить строку ниже", () => this.chain().addRowAfter().run(), "shape"),
      this.btn("colBefore", "+ столбец слева", "Добавить столбец слева", () => this.chain().addColumnBefore().run(), "shape"),
      this.btn("colAfter", "+ столбец справа", "Добавить столбец справа", () => this.chain().addColumnAfter().run(), "shape"),
      this.btn("deleteRow", "− строка", "Удалить строку", () => this.chain().deleteRow().run(), "shape"),
      this.btn("deleteColumn", "− столбец", "Удалить столбец", () => this.chain().deleteColumn().run(), "shape"),
      this.btn("mergeCells", "Объединить", "Объединить ячейки", () => this.chain().mergeCells().run(), "shape"),
      this.btn("splitCell", "Разделить", "Разделить ячейку", () => this.chain().splitCell().run(), "shape"),
      this.btn("deleteTable", "Удалить таблицу", "Удалить таблицу", () => this.chain().deleteTable().run(), "shape"),
    );
    this.foreignNote = h(
      "div",
      { class: "strip ed-foreign-note", role: "status" },
      h("span", { text: "Открыт документ DOCX: меняются только текст и начертание, остальное сохранится как было. " }),
    );
    this.foreignNote.hidden = true;
    const convertButton = () => h("button", { class: "btn ghost small", type: "button", "data-cmd": "convert", text: "Перевести в обычный документ", onclick: () => void this.convert() }) as HTMLButtonElement;
    this.foreignNote.append(convertButton());
    this.convertBtn = convertButton();
    this.fileInput = h("input", { type: "file", accept: ".docx,application/vnd.openxmlformats-officedocument.wordprocessingml.document", hidden: true, class: "ed-file" }) as HTMLInputElement;
    this.fileInput.addEventListener("change", () => {
      const f = this.fileInput.files?.[0];
      this.fileInput.value = "";
      if (f) void this.openDocx(f);
    });
    this.saveBtn = h("button", { class: "btn small", type: "button", "data-cmd": "docx", text: ".docx", title: "Выгрузить в DOCX", onclick: () => void this.docx() }) as HTMLButtonElement;
    this.convertBtn.hidden = true;
    const status = h(
      "div",
      { class: "ed-status" },
      h("button", { class: "btn ghost small", type: "button", "data-cmd": "downloadMd", text: "Скачать .md", onclick: () => void this.downloadMarkdown() }),
      h("button", { class: "btn ghost small", type: "button", "data-cmd": "copyMd", text: "Копировать Markdown", onclick: () => void this.copyMarkdown() }),
      this.saveBtn,
      h("button", { class: "btn ghost small", type: "button", "data-open": "", "data-cmd": "openDocx", text: "Открыть DOCX", onclick: () => this.fileInput.click() }),
      this.convertBtn,
      this.fileInput,
    );
    const content = h("div", { class: "ed-content" });
    host.append(h("div", { class: "editor-view" }, tb, this.tableBar, this.foreignNote, h("div", { class: "ed-scroll" }, content), status));
  }

  // ---- state of the buttons ----

  private paint(): void {
    const ed = this.editor;
    if (!ed) return;
    const active: Record<string, () => boolean> = {
      bold: () => ed.isActive("bold"),
      italic: () => ed.isActive("italic"),
      underline: () => ed.isActive("underline"),
      strike: () => ed.isActive("strike"),
      superscript: () => ed.isActive("superscript"),
      subscript: () => ed.isActive("subscript"),
      h1: () => ed.isActive("heading", { level: 1 }),
      h2: () => ed.isActive("heading", { level: 2 }),
      h3: () => ed.isActive("heading", { level: 3 }),
      bulletList: () => ed.isActive("bulletList"),
      orderedList: () => ed.isActive("orderedList"),
      blockquote: () => ed.isActive("blockquote"),
      link: () => ed.isActive("link"),
    };
    for (const [id, fn] of Object.entries(active)) this.buttons.get(id)?.el.classList.toggle("active", fn());
    const inTable = ed.isActive("table");
    this.tableBar.hidden = !inTable;
    this.buttons.get("undo")!.el.disabled = !ed.can().undo();
    this.buttons.get("redo")!.el.disabled = !ed.can().redo();
    this.buttons.get("mergeCells")!.el.disabled = this.foreign.on || !inTable || !ed.can().mergeCells();
    this.buttons.get("splitCell")!.el.disabled = this.foreign.on || !inTable || !ed.can().splitCell();
  }

  private setForeign(on: boolean): void {
    this.foreign.on = on;
    this.host?.querySelector(".editor-view")?.classList.toggle("ed-foreign", on);
    this.foreignNote.hidden = !on;
    this.convertBtn.hidden = !on;
    for (const b of this.buttons.values()) {
      if (!b.structure) continue;
      b.el.disabled = on;
      b.el.title = on ? (b.structure === "shape" ? SHAPE_REASON : STRUCTURE_REASON) : b.title;
    }
    this.saveBtn.textContent = on ? "Сохранить .docx" : ".docx";
    this.saveBtn.title = on ? "Сохранить правки в документ DOCX" : "Выгрузить в DOCX";
    this.paint();
  }

  private leaveForeign(): void {
    if (this.sessionId) this.discard(this.sessionId);
    this.sessionId = "";
    this.setForeign(false);
  }

  /** Says what was refused, once while the same notice still shows. */
  private refusedNote(text: string): void {
    const now = Date.now();
    if (text === this.lastRefuseText && now - this.lastRefuseNote < 3000) return;
    this.lastRefuseNote = now;
    this.lastRefuseText = text;
    toast(text, "info");
  }

  // ---- commands ----

  private insertTable(): void {
    const ed = this.editor!;
    ed.chain().focus().insertTable({ rows: 3, cols: 3, withHeaderRow: true }).run();
    const last = ed.state.doc.lastChild;
    if (last && last.type.name === "table") ed.commands.insertContentAt(ed.state.doc.content.size, { type: "paragraph" });
  }

  private async link(): Promise<void> {
    const ed = this.editor!;
    const current = (ed.getAttributes("link").href as string | undefined) ?? "https://";
    const answer = await inputDialog({ title: "Ссылка", value: current, confirm: "Применить", hint: "https://" });
    if (answer === undefined) return;
    if (!answer.trim()) ed.chain().focus().extendMarkRange("link").unsetLink().run();
    else ed.chain().focus().extendMarkRange("link").setLink({ href: answer.trim() }).run();
  }

  private markdown(): string {
    return this.editor && this.kit ? this.kit.toMarkdown(this.editor) : this.doc.text;
  }

  private async downloadMarkdown(): Promise<void> {
    const name = fileStem(this.doc.name);
    const text = this.markdown();
    if (currentEnv() === "desktop") {
      try {
        const path = await call<string>("file.saveText", name + ".md", text);
        void call("export.open", { file: path }).catch(() => {});
      } catch {
        toast(notice.exportFailed, "error");
      }
      return;
    }
    const url = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
    const a = h("a", { href: url, download: name + ".md" });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  private async copyMarkdown(): Promise<void> {
    const text = this.markdown();
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const ta = h("textarea", { class: "offscreen" }) as HTMLTextAreaElement;
      ta.value = text;
      document.body.append(ta);
      ta.select();
      document.execCommand("copy");
      ta.remove();
    }
    toast(notice.copied, "ok");
  }

  private showFile(r: Record<string, unknown>): void {
    if (currentEnv() === "desktop") void call("export.open", { file: String(r.path || r.name || "") }).catch(() => {});
    else if (r.url) {
      const a = h("a", { href: String(r.url), download: String(r.name ?? "") });
      document.body.append(a);
      a.click();
      a.remove();
    }
  }

  private async docx(): Promise<void> {
    if (this.foreign.on) return this.save();
    const ed = this.editor;
    if (!ed) return;
    let r: Record<string, unknown>;
    try {
      r = await call<Record<string, unknown>>("export.generate", { format: "docx", text: ed.getHTML(), title: fileStem(this.doc.name), dir: "", html: true });
    } catch (e) {
      toast(refusalLine(notice.exportFailed, String((e as Error)?.message ?? "")), "error", 6000);
      return;
    }
    if (!r || !r.url) {
      toast(notice.exportFailed, "error");
      return;
    }
    this.showFile(r);
    toast(notice.exported, "ok");
  }

  /** Opens a chosen DOCX in the foreign-document mode; a wrong or oversized file is refused before any request. */
  async openDocx(file: File): Promise<void> {
    if (!isDocxName(file.name)) {
      toast(notice.openFailed, "error");
      return;
    }
    if (file.size > MAX_DOCX_BYTES) {
      toast(notice.tooLarge(MAX_DOCX_BYTES / (1024 * 1024)), "error");
      return;
    }
    await this.whenReady();
    const ed = this.editor;
    const kit = this.kit;
    if (!ed || !kit) return;
    let r: Record<string, unknown>;
    try {
      if (currentEnv() === "desktop") {
        // The file itself is the call's body: no base64 on either side.
        r = await callWithBytes<Record<string, unknown>>("docx.open", file, { name: file.name });
      } else {
        const res = await fetch("/api/docx-open", { method: "POST", body: file, headers: { "X-Docx-Filename": encodeURIComponent(file.name) } });
        r = (await res.json().catch(() => ({}))) as Record<string, unknown>;
        if (!res.ok) throw new Error(String(r.error || notice.openFailed));
      }
    } catch (e) {
      toast(refusalText(String((e as Error)?.message ?? ""), notice.openFailed), "error", 6000);
      return;
    }
    if (!r || typeof r.html !== "string") {
      toast(refusalText(String(r?.error ?? ""), notice.openFailed), "error", 6000);
      return;
    }
    this.doc = { text: "", name: file.name.replace(/\.docx$/i, "") };
    if (this.sessionId) this.discard(this.sessionId);
    this.sessionId = String(r.sessionId ?? "");
    this.pending = null;
    this.setForeign(true);
    kit.loadForeignHTML(ed, this.foreign, r.html);
    ed.commands.focus("start");
    toast(notice.opened, "ok");
    const warnings = Array.isArray(r.warnings) ? r.warnings.filter((w) => typeof w === "string" && w) : [];
    if (warnings.length) toast(warnings.join(" "), "info", 8000);
  }

  private async save(): Promise<void> {
    const ed = this.editor;
    if (!ed || !this.sessionId) {
      toast(notice.saveFailed, "error");
      return;
    }
    const parser = new DOMParser();
    const html = cleanForSave(ed.getHTML(), (s) => parser.parseFromString(s, "text/html"));
    let r: Record<string, unknown>;
    try {
      r = await call<Record<string, unknown>>("docx.save", { sessionId: this.sessionId, html, title: fileStem(this.doc.name) });
    } catch (e) {
      // The program's own words: it says what it refused and why.
      toast(refusalText(String((e as Error)?.message ?? ""), notice.saveFailed), "error", 8000);
      return;
    }
    if (!r || !r.url) {
      toast(refusalText(String(r?.error ?? ""), notice.saveFailed), "error", 8000);
      return;
    }
    this.showFile(r);
    toast(notice.saved, "ok");
    this.host?.querySelector(".editor-view")?.setAttribute("data-saved", String(r.path || r.name || ""));
  }

  private async convert(): Promise<void> {
    const ed = this.editor;
    if (!ed || !this.foreign.on) return;
    const n = countPlates(ed.state.doc as unknown as SigNode);
    const text =
      n.blocks + n.images + n.raw === 0
        ? "Все части документа редактируемые: ничего не потеряется."
        : `Нередактируемые части будут убраны: блоков — ${n.blocks}, изображений — ${n.images}, прочих элементов — ${n.raw}.`;
    const yes = await confirmDialog({ title: "Перевести в обычный документ?", text, confirm: "Перевести" });
    if (!yes) return;
    this.leaveForeign();
    toast(notice.converted, "ok");
  }

  private discard(id: string): void {
    void call("docx.discard", { sessionId: id }).catch(() => {});
  }
}

/** The one editor of the page. */
export const documentEditor = new DocumentEditor();
