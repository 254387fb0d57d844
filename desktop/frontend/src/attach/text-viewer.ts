// The window of a recognised text or an image's description: copy, a name
// suggested by the model, export as DOCX or PDF (proofread first if asked),
// a PDF turned into a DOCX, the folder of the export; and the merged table.
import { call, callWithBytes, currentEnv } from "../data/api";
import { h } from "../core/dom";
import { toast } from "../ui/dialogs";
import { csvOf, tsvOf } from "./table-text";
import { shownText } from "./viewer-text";
import { shownName } from "../core/invisible";
import { refusalLine } from "../core/refusals";

export interface ViewerInput {
  /** Recognised from a picture or a PDF, an image's description, or a file's own text (plain text, DOCX). */
  kind: "ocr" | "vision" | "text";
  text: string;
  /** The attachment's name; the document name starts from it. */
  fileName?: string;
  /** The engine's label or the model, when known. */
  source?: string;
  /** The PDF's data URL when the text came from a PDF attachment. */
  pdfData?: string;
  /** The PDF itself, which the program takes as the call's body. */
  pdfFile?: Blob;
}

interface ExportAnswer {
  url?: string;
  path?: string;
  name?: string;
  error?: string;
}

const desktop = () => currentEnv() === "desktop";

async function post<T>(path: string, body: unknown): Promise<{ ok: boolean; status: number; data: T }> {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  let data: unknown = null;
  try {
    data = await res.json();
  } catch {
    /* no body */
  }
  return { ok: res.ok, status: res.status, data: (data ?? {}) as T };
}

function stages(withProofread: boolean): string[] {
  return withProofread ? ["Проверка текста…", "Сборка документа…", "Сохранение…"] : ["Сборка документа…", "Сохранение…"];
}

/** Shows a file the core wrote: Explorer in the desktop, a download in the web. */
async function showExported(a: ExportAnswer): Promise<void> {
  if (desktop()) {
    try {
      await call("export.open", { file: a.path || a.name || "" });
    } catch {
      toast("Экспорт не удался", "error");
    }
    return;
  }
  if (a.url) {
    const link = h("a", { href: a.url, download: a.name || "" });
    document.body.append(link);
    link.click();
    link.remove();
  }
}

const TITLES: Record<ViewerInput["kind"], string> = { ocr: "Распознанный текст", vision: "Описание изображения", text: "Текст файла" };

let openBack: HTMLElement | null = null;

function onKey(e: KeyboardEvent): void {
  if (e.key !== "Escape" || !openBack) return;
  e.preventDefault();
  e.stopPropagation();
  closeTextViewer();
}

/** Closes the viewer; the focus goes back to what opened it (the page's dialog keeper). */
export function closeTextViewer(): void {
  document.removeEventListener("keydown", onKey, true);
  openBack?.remove();
  openBack = null;
}

export function openTextViewer(input: ViewerInput): HTMLElement {
  closeTextViewer();
  let docName = input.fileName || "export";
  let lastFile = "";
  const title = TITLES[input.kind];
  // A file's own text was read, not recognised: no engine to name.
  const source = input.kind === "text" ? "" : input.source;
  const nameLine = h("div", { class: "tv-name muted", text: (shownName(input.fileName) || "Изображение") + (source ? " · " + source : "") });
  // The document's name shows on a line of its own once it differs from the
  // file's (a suggested one): the file's name is said once.
  const docLine = h("div", { class: "tv-doc" });
  const showDocName = () => {
    docLine.textContent = "Документ: " + docName;
    docLine.hidden = docName === (input.fileName || "export");
  };
  showDocName();
  const { shown, cut } = shownText(input.text);
  const body = h("pre", { class: "tv-text", text: shown });
  const fullLink = h("div", { class: "tv-full", hidden: true });
  const fileLine = h("div", { class: "tv-file muted", hidden: true });
  const progress = h("div", { class: "tv-progress muted", hidden: true });
  if (cut) {
    void post<ExportAnswer | string>("/api/ocr-save", { name: docName, text: input.text }).then((r) => {
      const url = r.ok && typeof r.data === "object" ? (r.data as ExportAnswer).url : undefined;
      if (url && !desktop()) {
        fullLink.append(h("a", { href: url, target: "_blank", rel: "noopener", text: "Полный текст" }));
        fullLink.hidden = false;
      }
    }).catch(() => {});
  }

  const copyBtn = h("button", { class: "btn ghost tv-copy", type: "button", text: "Копировать" }) as HTMLButtonElement;
  copyBtn.addEventListener("click", () => {
    void navigator.clipboard?.writeText(body.textContent || "").then(() => {
      copyBtn.textContent = "Скопировано";
      setTimeout(() => (copyBtn.textContent = "Копировать"), 1600);
    }).catch(() => toast("Не удалось скопировать", "error"));
  });

  const titleBtn = h("button", { class: "btn ghost tv-title", type: "button", text: "Предложить имя" }) as HTMLButtonElement;
  titleBtn.addEventListener("click", async () => {
    titleBtn.disabled = true;
    try {
      const r = await post<{ title?: string }>("/api/suggest-title", { text: input.text });
      if (r.ok && r.data.title) {
        docName = r.data.title;
        showDocName();
      } else toast("Имя предложить не удалось", "error");
    } catch {
      toast("Имя предложить не удалось", "error");
    } finally {
      titleBtn.disabled = false;
    }
  });

  const proofread = h("input", { type: "checkbox", class: "tv-correct" }) as HTMLInputElement;
  const folder = h("select", { class: "field set-select tv-dir", "aria-label": "Папка" }, h("option", { value: "", text: "Экспорт" }), h("option", { value: "letters", text: "Письма" }), h("option", { value: "reports", text: "Отчёты" })) as HTMLSelectElement;
  const docxBtn = h("button", { class: "btn primary tv-docx", type: "button", text: "DOCX" }) as HTMLButtonElement;
  const pdfBtn = h("button", { class: "btn tv-pdf", type: "button", text: "PDF" }) as HTMLButtonElement;
  const openBtn = h("button", { class: "btn ghost tv-open", type: "button", text: "Открыть папку" }) as HTMLButtonElement;

  function runStages(list: string[], every: number): () => void {
    let i = 0;
    progress.hidden = false;
    progress.textContent = list[0];
    const timer = window.setInterval(() => {
      if (i < list.length - 1) progress.textContent = list[++i];
    }, every);
    return () => {
      clearInterval(timer);
      progress.hidden = true;
    };
  }

  async function exported(a: ExportAnswer): Promise<void> {
    // The folder is found from the full path; a bare name means nothing to the file manager.
    lastFile = a.path || a.name || "";
    fileLine.hidden = false;
    fileLine.textContent = "Файл: " + (a.path || a.name || "");
    toast("Сохранено: " + (a.path || a.name || ""), "ok");
    await showExported(a);
  }

  // A button busy with an export is disabled and says so; once it is free
  // again it says "Готово" for a while after a success, never "Создание…".
  const labels = new Map<HTMLButtonElement, { label: string; timer: number }>();
  function busy(btn: HTMLButtonElement): void {
    const was = labels.get(btn);
    if (was) clearTimeout(was.timer);
    labels.set(btn, { label: was?.label ?? (btn.textContent || ""), timer: 0 });
    btn.disabled = true;
    btn.textContent = "Создание…";
  }
  function free(btn: HTMLButtonElement, ok: boolean): void {
    const was = labels.get(btn)!;
    btn.disabled = false;
    if (!ok) {
      btn.textContent = was.label;
      labels.delete(btn);
      return;
    }
    btn.textContent = "Готово";
    was.timer = window.setTimeout(() => {
      btn.textContent = was.label;
      labels.delete(btn);
    }, 4000);
  }

  async function exportAs(format: "docx" | "pdf", btn: HTMLButtonElement): Promise<void> {
    busy(btn);
    const stop = runStages(stages(proofread.checked), 6000);
    let ok = false;
    try {
      const r = await post<ExportAnswer>("/api/export", { format, text: input.text, title: docName, correct: proofread.checked, dir: folder.value });
      if (r.ok && r.data.url) {
        await exported(r.data);
        ok = true;
      } else toast(refusalLine("Экспорт не удался", r.data.error ?? ""), "error", 6000);
    } catch {
      toast("Экспорт не удался", "error");
    } finally {
      stop();
      free(btn, ok);
    }
  }
  docxBtn.addEventListener("click", () => void exportAs("docx", docxBtn));
  pdfBtn.addEventListener("click", () => void exportAs("pdf", pdfBtn));

  const polish = h("input", { type: "checkbox", class: "tv-polish" }) as HTMLInputElement;
  const pdfDocxBtn = h("button", { class: "btn tv-pdf-docx", type: "button", text: "PDF → DOCX" }) as HTMLButtonElement;
  const pdfRow = h("label", { class: "tv-pdf-row", hidden: !input.pdfData }, pdfDocxBtn, polish, " вычитать");
  pdfDocxBtn.addEventListener("click", async () => {
    busy(pdfDocxBtn);
    const stop = runStages(["Распознавание страниц…", "Сборка макета…", "Сохранение…"], 20000);
    let ok = false;
    try {
      const name = docName || (input.fileName || "").replace(/\.pdf$/i, "");
      // In the program the PDF itself is the call's body, never base64 in JSON.
      const r =
        desktop() && input.pdfFile
          ? await callWithBytes<ExportAnswer>("pdf.toDocx", input.pdfFile, { title: name, polish: polish.checked }).then(
              (data) => ({ ok: true, status: 200, data }),
              (e: unknown) => ({ ok: false, status: 500, data: { error: String((e as Error)?.message ?? e) } as ExportAnswer }),
            )
          : await post<ExportAnswer>("/api/pdf-to-docx", { pdf: input.pdfData, title: name, polish: polish.checked });
      if (r.ok && r.data.url) {
        await exported(r.data);
        ok = true;
      } else toast(refusalLine("Экспорт не удался", r.data.error ?? ""), "error", 6000);
    } catch {
      toast("Экспорт не удался", "error");
    } finally {
      stop();
      free(pdfDocxBtn, ok);
    }
  });

  openBtn.addEventListener("click", async () => {
    openBtn.disabled = true;
    try {
      const r = await post<unknown>("/api/export-open", { file: lastFile });
      if (r.ok) toast("Папка открыта", "ok");
      else toast("Экспорт не удался", "error");
    } catch {
      toast("Экспорт не удался", "error");
    } finally {
      setTimeout(() => (openBtn.disabled = false), 1500);
    }
  });

  const closeBtn = h("button", { class: "icon-btn tv-close", type: "button", "aria-label": "Закрыть", text: "×", onclick: () => closeTextViewer() });
  const win = h(
    "div",
    { class: "dialog text-viewer", role: "dialog", "aria-modal": "true" },
    h("div", { class: "tv-head" }, h("h3", { text: title }), closeBtn),
    nameLine,
    docLine,
    body,
    fullLink,
    h("div", { class: "tv-actions" }, copyBtn, titleBtn),
    h("div", { class: "tv-actions" }, h("label", null, proofread, " вычитать моделью"), folder, docxBtn, pdfBtn, openBtn),
    pdfRow,
    progress,
    fileLine,
  );
  const back = h("div", { class: "modal-back tv-back" }, win);
  back.addEventListener("mousedown", (e) => {
    if (e.target === back) closeTextViewer();
  });
  document.body.append(back);
  document.addEventListener("keydown", onKey, true);
  openBack = back;
  return back;
}

// ---- merged tables ---------------------------------------------------------

export interface MergeSource {
  name: string;
  text: string;
  tables: unknown[];
}

interface MergeAnswer {
  columns?: string[];
  rows?: Array<Record<string, unknown> | unknown[]>;
  provenance?: string[];
  method?: string;
  error?: string;
}

const METHOD_WORDS: Record<string, string> = { llm: "схема построена моделью", identical: "одинаковые столбцы объединены" };

export async function mergeTables(sources: MergeSource[]): Promise<void> {
  if (sources.length < 2) {
    toast("Для объединения нужны минимум два распознанных документа");
    return;
  }
  toast("Объединяю таблицы…");
  let r: { ok: boolean; status: number; data: MergeAnswer };
  try {
    r = await post<MergeAnswer>("/api/table-merge", { sources });
  } catch {
    toast("Объединить не удалось", "error");
    return;
  }
  if (r.data.error === "no_tables") return void toast("В документах не найдено таблиц", "error");
  if (r.data.error) return void toast(refusalLine("Объединить не удалось", r.data.error), "error", 6000);
  if (!r.data.columns?.length) return void toast("Объединить не удалось", "error");
  openTable(r.data);
}

function cellsOf(row: Record<string, unknown> | unknown[], columns: string[]): string[] {
  if (Array.isArray(row)) return columns.map((_, i) => String(row[i] ?? ""));
  return columns.map((c) => String(row[c] ?? ""));
}

function openTable(a: MergeAnswer): void {
  const columns = a.columns ?? [];
  const table = h("table", { class: "merge-table" });
  const head = h("tr");
  for (const c of columns) head.append(h("th", { contenteditable: "true", text: c }));
  table.append(h("thead", null, head));
  const tbody = h("tbody");
  (a.rows ?? []).forEach((row, i) => {
    const tr = h("tr", { title: a.provenance?.[i] ?? "" });
    for (const v of cellsOf(row, columns)) tr.append(h("td", { contenteditable: "true", text: v }));
    tbody.append(tr);
  });
  table.append(tbody);
  const grid = (): string[][] => [...table.querySelectorAll("tr")].map((tr) => [...tr.children].map((c) => c.textContent || ""));
  const back = h("div", { class: "modal-back merge-back" });
  const close = () => {
    back.remove();
    document.removeEventListener("keydown", onKey, true);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") close();
  };
  document.addEventListener("keydown", onKey, true);
  back.addEventListener("mousedown", (e) => {
    if (e.target === back) close();
  });
  const copy = h("button", { class: "btn ghost", type: "button", text: "Копировать", onclick: () => void navigator.clipboard?.writeText(tsvOf(grid())).then(() => toast("Скопировано", "ok")) });
  const csv = h("button", {
    class: "btn primary merge-csv",
    type: "button",
    text: "CSV",
    onclick: async () => {
      const text = csvOf(grid());
      if (desktop()) {
        try {
          const path = await call<string>("file.saveText", "table.csv", text);
          await call("export.open", { file: path });
          toast("Сохранено: " + path, "ok");
        } catch {
          toast("Экспорт не удался", "error");
        }
      } else {
        const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
        const link = h("a", { href: url, download: "table.csv" });
        link.click();
        setTimeout(() => URL.revokeObjectURL(url), 1000);
      }
    },
  });
  back.append(
    h(
      "div",
      { class: "dialog merge-window", role: "dialog" },
      h("h3", { text: "Объединённая таблица" }),
      h("div", { class: "muted", text: METHOD_WORDS[a.method ?? ""] ?? "объединение столбцов" }),
      h("div", { class: "merge-scroll" }, table),
      h("div", { class: "dialog-actions" }, copy, csv, h("button", { class: "btn ghost", type: "button", text: "Закрыть", onclick: close })),
    ),
  );
  document.body.append(back);
}
