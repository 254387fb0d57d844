// What the page can read from an attached file, and how the extracted text
// joins the message: pure functions of names, types and bytes.
import type { Attachment } from "../chat/model";
import { shownName } from "../core/invisible";
import { plural, type Forms } from "../core/plural";
import { groupRu } from "../ui/status-format";

export type Kind = "image" | "pdf" | "docx" | "text" | "none";

/** Most characters of text taken from one file (the core's own limit too). */
export const MAX_TEXT_CHARS = 20_000;

const OCR_IMAGES = new Set(["png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff", "avif"]);
const OTHER_IMAGES = new Set(["svg", "svg+xml", "x-icon", "vnd.microsoft.icon", "ico"]);
const TEXT_APPS = new Set(["json", "xml", "javascript", "x-sh", "x-yaml", "yaml", "x-python", "x-httpd-php"]);
const TEXT_EXTS = new Set(
  "txt text nfo md markdown rst log csv tsv json jsonl ndjson xml yaml yml toml ini cfg conf env properties sh bash zsh ps1 bat cmd py js mjs cjs ts tsx jsx go rs java kt kts c h cpp hpp cc cs rb php pl lua sql html htm css scss less srt vtt tex diff patch".split(" "),
);
export const RAW_EXTS = new Set("3fr arw bay cr2 cr3 crw dcr dng erf fff iiq kdc mdc mef mos mrw nef nrw orf pef raf raw rw2 rwl srf sr2 x3f".split(" "));
const DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

export function extOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

function imageSub(mime: string): string | null {
  const m = mime.toLowerCase();
  return m.startsWith("image/") ? m.slice(6) : null;
}

/** Whether the file is a picture of any kind (some are never recognised). */
export function isImage(name: string, mime: string): boolean {
  const sub = imageSub(mime);
  return sub !== null && (OCR_IMAGES.has(sub) || OTHER_IMAGES.has(sub));
}

/** The extraction path of a file, by the first kind that matches. */
export function kindOf(name: string, mime: string): Kind {
  const m = (mime || "").toLowerCase();
  const sub = imageSub(m);
  if (sub !== null && OCR_IMAGES.has(sub)) return "image";
  const ext = extOf(name);
  if (m === "application/pdf" || m === "application/x-pdf" || (ext === "pdf" && (m === "" || m === "application/octet-stream" || m === "application/download"))) return "pdf";
  if (m === DOCX_MIME || (ext === "docx" && (m === "" || m === "application/octet-stream" || m === "application/zip"))) return "docx";
  if (m.startsWith("text/") || (m.startsWith("application/") && TEXT_APPS.has(m.slice(12))) || TEXT_EXTS.has(ext)) return "text";
  return "none";
}

/** Whether the page reads anything from the file. */
export function recognisable(name: string, mime: string): boolean {
  return isImage(name, mime) || kindOf(name, mime) !== "none";
}

/** Files the image viewer takes besides the usual pictures. */
export function viewerOffered(name: string): boolean {
  const ext = extOf(name);
  return RAW_EXTS.has(ext) || ext === "heic" || ext === "heif" || ext === "tif" || ext === "tiff";
}

/** A size in Б, КБ or МБ, with a decimal comma. */
export function formatSize(n: number): string {
  const one = (v: number) => v.toFixed(1).replace(".", ",");
  if (n < 1024) return n + " Б";
  if (n < 1024 * 1024) return one(n / 1024) + " КБ";
  return one(n / 1024 / 1024) + " МБ";
}

export { dataURLBytes } from "../core/data-url";

/**
 * Text of a file: UTF-8 unless more than one character in a hundred cannot be
 * decoded, then Windows-1251 (the usual encoding of older Russian files).
 */
export function decodeText(bytes: Uint8Array): string {
  const utf8 = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  let bad = 0;
  for (const ch of utf8) if (ch === "\uFFFD") bad++;
  if (utf8.length && bad / utf8.length > 0.01) return new TextDecoder("windows-1251").decode(bytes);
  return utf8;
}

/** The text as it goes with the message, and how long it was. */
export function cutText(text: string): { text: string; truncated: boolean; total: number } {
  const total = text.length;
  return total > MAX_TEXT_CHARS ? { text: text.slice(0, MAX_TEXT_CHARS), truncated: true, total } : { text, truncated: false, total };
}

/** After "из": "из 20 001 знака", "из 20 002 знаков". */
const CHARS_OF: Forms = ["знака", "знаков", "знаков"];

/** What a cut kept of the whole: "обрезано: 20 000 из 1 359 153 знаков". */
export function cutNote(kept: number, total: number): string {
  return "обрезано: " + groupRu(kept) + " из " + groupRu(total) + " " + plural(total, CHARS_OF);
}

/** The chip's label of a read text: "PDF: 1234", or what a cut kept. */
export function readBadge(kind: string, cut: { text: string; truncated: boolean; total: number }): string {
  return cut.truncated ? kind + " (" + cutNote(cut.text.length, cut.total) + ")" : kind + ": " + cut.text.length;
}

/** The plain text of the core's DOCX HTML: block ends become line breaks. */
export function htmlToText(html: string): string {
  let s = html.replace(/<br\s*\/?>/gi, "\n").replace(/<\/(p|div|li|tr|h[1-6]|table)\s*>/gi, "$&\n");
  s = s.replace(/<[^>]*>/g, "");
  s = s.replace(/&nbsp;/g, " ").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&");
  s = s.replace(/[ \t]*\n[ \t]*/g, "\n").replace(/\n{3,}/g, "\n\n");
  return s.trim();
}

/** A file waiting to go with the next message. */
export interface Pending {
  name: string;
  size: number;
  type: string;
  data: string;
  /** The file itself, which the program's calls take as their body. */
  file?: Blob;
}

/** What was read from one file. */
export interface Recognition {
  text: string;
  progress: string;
  done: boolean;
  badge?: string;
  error?: string;
  tables?: unknown[];
  engine?: string;
  noText?: boolean;
  /** Set when the text was cut to the limit: how much was kept of how much. */
  cut?: { kept: number; total: number };
}

export interface Description {
  description: string;
  progress: string;
  done: boolean;
  model?: string;
  engine?: string;
}

export const NOT_EXTRACTED = "Текст не извлечён";

// The message as the model reads it: the user's text, then what was taken
// from the files under these fixed headings. The page shows it otherwise
// (`readComposed`), but sends and stores it so.
const ATTACHED = "\n\n--- Extracted content from attached files ---\n\n";
const READ_FROM = "### OCR from ";
const DESCRIBED = "### Vision description of ";
const BY_REFERENCE = "[content not read — attached by reference: ";

/** The user's text followed by what was extracted from the files. */
export function composeMessage(text: string, files: Pending[], ocr: Array<Recognition | undefined>, vision: Array<Description | undefined>): string {
  const parts: string[] = [];
  files.forEach((f, i) => {
    const r = ocr[i];
    // The name as the page shows it: the user reads it in the message, the model too.
    const name = shownName(f.name);
    // The model is told that it reads the start only, as the user is by the chip.
    if (r?.done && r.text) parts.push(READ_FROM + name + "\n" + r.text + (r.cut ? "\n[" + cutNote(r.cut.kept, r.cut.total) + "]" : ""));
    else if (r?.done && !r.text && r.error) parts.push(READ_FROM + name + "\n" + NOT_EXTRACTED + ": [" + r.error + "]");
    const d = vision[i];
    if (d?.done && d.description) parts.push(DESCRIBED + name + "\n" + d.description);
    if (!recognisable(f.name, f.type)) parts.push("### " + name + "\n" + BY_REFERENCE + (f.type || "unknown type") + ", " + formatSize(f.size) + "]");
  });
  if (!parts.length) return text;
  return text + ATTACHED + parts.join("\n\n");
}

/** One file's part of a sent message, as the page shows it. */
export interface ShownPart {
  /** Text read or recognised, a failure, an image's description, a file sent by reference only. */
  kind: "read" | "failed" | "described" | "reference";
  name: string;
  /** The text, the failure's reason, the description, or the file's type and size. */
  body: string;
  /** What a cut kept of the whole ("обрезано: 20 000 из 1 359 153 знаков"). */
  cut?: string;
}

// A part starts after a blank line with one of the headings; a heading of the
// file's own text ("### Итоги" in a Markdown file) starts none.
const PART_START = /\n\n(?=### (?:OCR from |Vision description of |[^\n]*\n\[content not read — attached by reference: [^\n]*\]$))/m;
const CUT_AT_END = /\n\[(обрезано: [^\]\n]+)\]$/;
const FAILED = /^Текст не извлечён: \[([\s\S]*)\]$/;

/**
 * A stored user message taken apart: the user's own text and each file's
 * part. A message without the parts, or one they cannot be read from, is
 * all the user's text.
 */
export function readComposed(content: string): { text: string; parts: ShownPart[] } {
  const whole = { text: content, parts: [] as ShownPart[] };
  const at = content.indexOf(ATTACHED);
  if (at < 0) return whole;
  const rest = content.slice(at + ATTACHED.length);
  const parts: ShownPart[] = [];
  for (const piece of ("\n\n" + rest).split(PART_START)) {
    if (!piece) continue;
    const nl = piece.indexOf("\n");
    if (!piece.startsWith("### ") || nl < 0) return whole;
    const head = piece.slice(0, nl);
    const body = piece.slice(nl + 1);
    if (head.startsWith(READ_FROM)) {
      const name = head.slice(READ_FROM.length);
      const failed = body.match(FAILED);
      if (failed) parts.push({ kind: "failed", name, body: failed[1] });
      else {
        const cut = body.match(CUT_AT_END);
        parts.push(cut ? { kind: "read", name, body: body.slice(0, cut.index), cut: cut[1] } : { kind: "read", name, body });
      }
    } else if (head.startsWith(DESCRIBED)) parts.push({ kind: "described", name: head.slice(DESCRIBED.length), body });
    else if (body.startsWith(BY_REFERENCE) && body.endsWith("]") && !body.includes("\n")) {
      const what = body.slice(BY_REFERENCE.length, -1);
      parts.push({ kind: "reference", name: head.slice(4), body: what.replace(/^unknown type,/, "тип неизвестен,") });
    } else return whole;
  }
  return parts.length ? { text: content.slice(0, at), parts } : whole;
}

const PICTURES = new Set([...OCR_IMAGES, "heic", "heif", "svg", "ico"]);

/** The Russian heading of a file's part: what was taken from it. */
export function partHeading(p: ShownPart): string {
  if (p.kind === "described") return "Описание изображения";
  if (p.kind === "reference") return "Не прочитан, приложен ссылкой";
  const ext = extOf(p.name);
  if (ext === "pdf") return "Текст PDF";
  if (ext === "docx") return "Текст документа";
  if (PICTURES.has(ext)) return "Распознанный текст";
  return "Текст файла";
}

/**
 * The files that travel with the message: images whenever the model may see
 * them; otherwise only readable files whose text could not be extracted.
 */
export function filesToSend(files: Pending[], ocr: Array<Recognition | undefined>, vision: boolean | null): Attachment[] {
  const out: Attachment[] = [];
  files.forEach((f, i) => {
    if (!recognisable(f.name, f.type)) return;
    if (isImage(f.name, f.type) && vision !== false) {
      out.push({ name: f.name, type: f.type, data: f.data, file: f.file });
      return;
    }
    if (ocr[i]?.done && ocr[i]!.text) return;
    out.push({ name: f.name, type: f.type, data: f.data, file: f.file });
  });
  return out;
}

/** The name of a pasted file: "clipboard-" and the time, safe for a file name. */
export function clipboardName(now: Date, pdf: boolean): string {
  return "clipboard-" + now.toISOString().replace(/[:.]/g, "-") + (pdf ? ".pdf" : ".png");
}
