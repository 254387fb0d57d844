// Pure rules of the document editor: file names, a data URL's base64, the
// structure signature that guards a foreign document, and cells copied out.

/** The largest DOCX the editor sends to the program (32 MiB). */
export const MAX_DOCX_BYTES = 32 * 1024 * 1024;

/** Marks a foreign document may carry. */
export const FOREIGN_MARKS: ReadonlySet<string> = new Set(["bold", "italic", "underline", "strike", "superscript", "subscript"]);

/** A document name fit for a file: no extension, no characters a file system refuses; "document" when empty. */
export function fileStem(name: string): string {
  const bare = name.replace(/\.(md|docx)$/i, "");
  const clean = bare.replace(/[\\/:*?"<>|\r\n\t]+/g, "_").trim();
  return clean || "document";
}

/** Whether a chosen file is a DOCX by its name. */
export function isDocxName(name: string): boolean {
  return /\.docx$/i.test(name);
}

/** The bare base64 of a text that may be a data URL. */
export function stripDataUrl(text: string): string {
  const at = text.indexOf("base64,");
  return at < 0 ? text : text.slice(at + "base64,".length);
}

/** The part of a document node the signature reads (a ProseMirror node fits). */
export interface SigNode {
  type: { name: string };
  attrs: Record<string, unknown>;
  isText: boolean;
  childCount: number;
  child(i: number): SigNode;
  marks?: ReadonlyArray<{ type: { name: string } }>;
}

function attrText(v: unknown): string | null {
  return v === null || v === undefined || v === "" ? null : String(v);
}

/**
 * The structure of a document as text: element nodes only, each with its type,
 * its addresses and (headings, cells) its level and spans; children in brackets.
 * Text adds nothing, so splitting text by a mark keeps the signature.
 */
export function structureSignature(node: SigNode): string {
  const out: string[] = [];
  const walk = (n: SigNode): void => {
    const parts = [n.type.name];
    const a = n.attrs ?? {};
    const add = (key: string, v: unknown) => {
      const s = attrText(v);
      if (s !== null) parts.push(key + "=" + s);
    };
    add("b", a.dxB);
    add("p", a.dxPid);
    add("c", a.dxTc);
    add("k", a.blockId ?? a.rawId ?? a.imgId);
    if (n.type.name === "heading") parts.push("l=" + String(a.level));
    if (n.type.name === "tableCell" || n.type.name === "tableHeader") {
      parts.push("cs=" + String(a.colspan ?? 1), "rs=" + String(a.rowspan ?? 1));
    }
    out.push(parts.join(","));
    for (let i = 0; i < n.childCount; i++) {
      const c = n.child(i);
      if (c.isText) continue;
      out.push("(");
      walk(c);
      out.push(")");
    }
  };
  walk(node);
  return out.join("");
}

/** The first mark in the document outside the allowed set, or null. */
export function foreignMarkOutside(node: SigNode, allowed: ReadonlySet<string> = FOREIGN_MARKS): string | null {
  for (const m of node.marks ?? []) if (!allowed.has(m.type.name)) return m.type.name;
  for (let i = 0; i < node.childCount; i++) {
    const bad = foreignMarkOutside(node.child(i), allowed);
    if (bad) return bad;
  }
  return null;
}

/** A cell for a spreadsheet: text that would start a formula gets a leading apostrophe. */
export function safeCell(text: string): string {
  return /^[=+\-@]/.test(text) ? "'" + text : text;
}

/** Rows of cells as TSV (tabs and line breaks inside a cell become blanks). */
export function rowsToTSV(rows: string[][]): string {
  return rows.map((r) => r.map((c) => safeCell(c.replace(/[\t\r\n]+/g, " "))).join("\t")).join("\n");
}

/** Rows of cells as CSV (RFC 4180 quoting). */
export function rowsToCSV(rows: string[][]): string {
  const q = (c: string) => {
    const s = safeCell(c);
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  };
  return rows.map((r) => r.map(q).join(",")).join("\r\n");
}

/** The text of a foreign document's paste: inline tags kept, everything else reduced to its text. */
const PASTE_INLINE = new Set(["strong", "b", "em", "i", "u", "s", "del", "strike", "sup", "sub", "br"]);

function escapeText(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/** Reduces pasted HTML to text and inline marks; without a parser, all tags go. */
export function pasteForForeign(html: string, parse?: (html: string) => Document): string {
  if (!parse) return escapeText(html.replace(/<[^>]*>/g, ""));
  const doc = parse(html);
  const walk = (n: Node): string => {
    if (n.nodeType === 3) return escapeText(n.textContent ?? "");
    if (n.nodeType !== 1) return "";
    const el = n as Element;
    const tag = el.tagName.toLowerCase();
    if (tag === "script" || tag === "style" || tag === "template") return "";
    let inner = "";
    for (const c of Array.from(el.childNodes)) inner += walk(c);
    if (tag === "br") return "<br>";
    if (PASTE_INLINE.has(tag)) return inner ? "<" + tag + ">" + inner + "</" + tag + ">" : "";
    // Block boundaries become blanks so words of cells and paragraphs do not run together.
    if (/^(p|div|li|td|th|tr|h[1-6]|blockquote|pre|table|ul|ol)$/.test(tag)) return inner + " ";
    return inner;
  };
  return walk(doc.body).replace(/ +$/, "");
}

/**
 * The editor's HTML of a foreign document made ready for saving: column
 * groups, filler cells (no cell address) and a trailing blank paragraph
 * that the editor added are removed.
 */
export function cleanForSave(html: string, parse: (html: string) => Document): string {
  const doc = parse(html);
  const body = doc.body;
  for (const el of Array.from(body.querySelectorAll("colgroup"))) el.remove();
  for (const el of Array.from(body.querySelectorAll("td, th"))) if (!el.hasAttribute("data-dx-tc")) el.remove();
  const last = body.lastElementChild;
  if (last && last.tagName === "P" && !last.hasAttribute("data-dx-b") && last.children.length === 0 && !(last.textContent ?? "").trim()) last.remove();
  return body.innerHTML;
}

/** Plates of a foreign document by kind (a ProseMirror document fits). */
export function countPlates(node: SigNode): { blocks: number; images: number; raw: number } {
  const n = { blocks: 0, images: 0, raw: 0 };
  const walk = (x: SigNode) => {
    if (x.type.name === "dxBlock") n.blocks++;
    else if (x.type.name === "dxImg") n.images++;
    else if (x.type.name === "dxRaw") n.raw++;
    for (let i = 0; i < x.childCount; i++) walk(x.child(i));
  };
  walk(node);
  return n;
}
