// The rich-text editor itself (TipTap on ProseMirror), loaded on the first
// show of the editor tab. In the foreign-document mode only text and inline
// marks may change: every block keeps its address, locked parts are atoms,
// and a transaction that would change the structure is refused.
import { Editor, Extension, Node, mergeAttributes } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { CellSelection } from "@tiptap/pm/tables";
import StarterKit from "@tiptap/starter-kit";
import { Table, TableCell, TableHeader, TableKit } from "@tiptap/extension-table";
import { Placeholder } from "@tiptap/extension-placeholder";
import { TextStyle } from "@tiptap/extension-text-style";
import { Superscript } from "@tiptap/extension-superscript";
import { Subscript } from "@tiptap/extension-subscript";
import { Markdown } from "@tiptap/markdown";
import DOMPurify from "dompurify";
import { FOREIGN_MARKS, foreignMarkOutside, pasteForForeign, rowsToTSV, structureSignature, type SigNode } from "./doc-rules";
import { shownName } from "../core/invisible";

export { Editor };

/** What the foreign-document mode shares with its extensions. */
export interface ForeignState {
  on: boolean;
  /** Off for the one load of a foreign document's HTML. */
  guard: boolean;
  /** Refusals so far (for the page's notice). */
  refused: number;
  /** Told of each refusal; "paragraph" when a key asked for a new paragraph or line. */
  onRefuse?: (what?: "paragraph") => void;
}

const RAW_LABEL = "нередактируемый элемент";
const IMG_LABEL = "изображение";

const ADDRESSED = ["paragraph", "heading", "table", "tableCell", "tableHeader"];

const BlockAddress = Extension.create({
  name: "dxAddress",
  addGlobalAttributes() {
    // Read from the HTML, kept in the model, written back only when set.
    const spec = (html: string, key: string) => ({
      default: null,
      keepOnSplit: false,
      parseHTML: (el: HTMLElement) => el.getAttribute(html),
      renderHTML: (attrs: Record<string, unknown>) => (attrs[key] ? { [html]: String(attrs[key]) } : {}),
    });
    return [{ types: ADDRESSED, attributes: { dxB: spec("data-dx-b", "dxB"), dxPid: spec("data-dx-pid", "dxPid"), dxTc: spec("data-dx-tc", "dxTc") } }];
  },
});

function plate(label: string, title: string, extraClass: string): HTMLElement {
  const el = document.createElement("span");
  el.className = "dx-plate " + extraClass;
  el.contentEditable = "false";
  el.textContent = label;
  el.title = title;
  return el;
}

// A locked inline placeholder that keeps its id in `data-${attr}` and its label.
function inlinePlate(o: { name: string; attr: string; idKey: string; fallback: string; htmlClass: string; plateClass: string; priority?: number }) {
  const dataAttr = "data-" + o.attr;
  return Node.create({
    name: o.name,
    group: "inline",
    inline: true,
    atom: true,
    selectable: true,
    draggable: false,
    marks: "",
    addAttributes() {
      return {
        [o.idKey]: { default: null, parseHTML: (el: HTMLElement) => el.getAttribute(dataAttr) },
        label: { default: null, parseHTML: (el: HTMLElement) => el.getAttribute("data-dx-label") },
      };
    },
    parseHTML() {
      const rule: { tag: string; priority?: number } = { tag: `span[${dataAttr}]` };
      if (o.priority !== undefined) rule.priority = o.priority;
      return [rule];
    },
    renderHTML({ node }) {
      return ["span", { [dataAttr]: node.attrs[o.idKey] ?? "", "data-dx-label": node.attrs.label ?? o.fallback, class: o.htmlClass }];
    },
    addNodeView() {
      return ({ node }) => {
        const label = shownName(node.attrs.label) || o.fallback;
        return { dom: plate(label, label, o.plateClass) };
      };
    },
  });
}

const RawPlate = inlinePlate({ name: "dxRaw", attr: "dx-raw", idKey: "rawId", fallback: RAW_LABEL, htmlClass: "dx-raw", plateClass: "dx-raw" });
const ImagePlate = inlinePlate({ name: "dxImg", attr: "dx-img", idKey: "imgId", fallback: IMG_LABEL, htmlClass: "dx-raw dx-img", plateClass: "dx-img", priority: 60 });

const BlockPlate = Node.create({
  name: "dxBlock",
  group: "block",
  atom: true,
  selectable: true,
  draggable: false,
  marks: "",
  addAttributes() {
    return {
      blockId: { default: null, parseHTML: (el) => el.getAttribute("data-dx-block") },
      label: { default: null, parseHTML: (el) => el.getAttribute("data-dx-label") },
      // Shown under the label, never written back.
      preview: { default: "", parseHTML: (el) => el.getAttribute("data-dx-preview") ?? "", renderHTML: () => ({}) },
    };
  },
  parseHTML() {
    return [{ tag: "div[data-dx-block]" }];
  },
  renderHTML({ node }) {
    return ["div", mergeAttributes({ "data-dx-block": node.attrs.blockId ?? "", "data-dx-label": node.attrs.label ?? RAW_LABEL, class: "dx-block" })];
  },
  addNodeView() {
    return ({ node }) => {
      const dom = document.createElement("div");
      dom.className = "dx-plate dx-block";
      dom.contentEditable = "false";
      const label = shownName(node.attrs.label) || RAW_LABEL;
      dom.title = label;
      const head = document.createElement("div");
      head.className = "dx-block-label";
      head.textContent = label;
      dom.append(head);
      if (node.attrs.preview) {
        const body = document.createElement("div");
        body.className = "dx-block-preview";
        const safe = DOMPurify.sanitize(String(node.attrs.preview), { RETURN_DOM_FRAGMENT: true, FORBID_ATTR: ["id", "name", "style"] });
        if (safe) body.append(safe);
        dom.append(body);
      }
      return { dom };
    };
  },
});

// A table without the column group and inline widths the kit writes: the
// page's policy refuses inline styles, and a foreign document's table shape
// is the program's to keep.
const PlainTable = Table.extend({
  renderHTML({ HTMLAttributes }) {
    const { style: _style, ...attrs } = mergeAttributes(this.options.HTMLAttributes, HTMLAttributes);
    return ["table", attrs, ["tbody", 0]];
  },
}).configure({ resizable: false });

// A cell's width as the kit reads it (its own colwidth, else the width of
// its column in the table's column group), but with the column group looked
// up once per table and parse: the kit queries the whole table again for
// every cell, which is quadratic in a long table.
let colsOfTable: WeakMap<Element, NodeListOf<Element>> | null = null;
function cellWidth(cell: HTMLElement): number[] | null {
  const own = cell.getAttribute("colwidth");
  if (own) return own.split(",").map((w) => parseInt(w, 10));
  const row = cell.parentElement;
  const table = cell.closest("table");
  if (!row || !table) return null;
  if (!colsOfTable) {
    colsOfTable = new WeakMap();
    // A parse runs in one go; the next one sees the tables afresh.
    queueMicrotask(() => (colsOfTable = null));
  }
  let cols = colsOfTable.get(table);
  if (!cols) {
    cols = table.querySelectorAll("colgroup > col");
    colsOfTable.set(table, cols);
  }
  const width = cols[Array.prototype.indexOf.call(row.children, cell)]?.getAttribute("width");
  return width ? [parseInt(width, 10)] : null;
}
const cellAttrs = { colwidth: { default: null, parseHTML: cellWidth } };
const Cell = TableCell.extend({
  addAttributes() {
    return { ...this.parent?.(), ...cellAttrs };
  },
});
const HeaderCell = TableHeader.extend({
  addAttributes() {
    return { ...this.parent?.(), ...cellAttrs };
  },
});

/** The guard of a foreign document's structure, and its keys. */
function structureGuard(fs: ForeignState) {
  const sigs = new WeakMap<object, string>();
  const sigOf = (doc: SigNode) => {
    let s = sigs.get(doc);
    if (s === undefined) {
      s = structureSignature(doc);
      sigs.set(doc, s);
    }
    return s;
  };
  return Extension.create({
    name: "dxGuard",
    priority: 1000,
    addKeyboardShortcuts() {
      // No new paragraph or line in a foreign document: the key does nothing,
      // and the page says so at once, before anything typed next joins the
      // paragraph the caret is in.
      const swallow = () => {
        if (!fs.on) return false;
        fs.refused++;
        fs.onRefuse?.("paragraph");
        return true;
      };
      const tab = () => fs.on && this.editor.isActive("table");
      return { Enter: swallow, "Shift-Enter": swallow, "Mod-Enter": swallow, Tab: tab, "Shift-Tab": tab };
    },
    addProseMirrorPlugins() {
      return [
        new Plugin({
          key: new PluginKey("dxGuard"),
          filterTransaction(tr, state) {
            if (!fs.on || !fs.guard || !tr.docChanged) return true;
            const ok = sigOf(tr.doc as unknown as SigNode) === sigOf(state.doc as unknown as SigNode) && foreignMarkOutside(tr.doc as unknown as SigNode, FOREIGN_MARKS) === null;
            if (!ok) {
              fs.refused++;
              fs.onRefuse?.();
            }
            return ok;
          },
        }),
      ];
    },
  });
}

/** Cells copied out of a table are TSV text a spreadsheet will not run. */
function cellText() {
  return new Plugin({
    key: new PluginKey("dxCells"),
    props: {
      clipboardTextSerializer(slice, view) {
        const sel = view.state.selection;
        if (!(sel instanceof CellSelection)) return slice.content.textBetween(0, slice.content.size, "\n\n");
        const rows: string[][] = [];
        let row: string[] = [];
        let lastRow = -1;
        sel.forEachCell((cell, pos) => {
          const r = view.state.doc.resolve(pos).index(-1);
          if (r !== lastRow && row.length) {
            rows.push(row);
            row = [];
          }
          lastRow = r;
          row.push(cell.textContent);
        });
        if (row.length) rows.push(row);
        return rowsToTSV(rows);
      },
    },
  });
}

export interface EditorOptions {
  element: HTMLElement;
  placeholder: string;
  foreign: ForeignState;
  onChange: () => void;
}

/** Builds the editor with the whole kit, the foreign-document extensions included. */
export function createEditor(o: EditorOptions): Editor {
  const fs = o.foreign;
  const parser = new DOMParser();
  return new Editor({
    element: o.element,
    injectCSS: false,
    extensions: [
      StarterKit.configure({ heading: { levels: [1, 2, 3, 4] }, link: { openOnClick: false, autolink: false } }),
      TextStyle,
      Placeholder.configure({ placeholder: o.placeholder }),
      TableKit.configure({ table: false, tableCell: false, tableHeader: false }),
      PlainTable,
      Cell,
      HeaderCell,
      Superscript,
      Subscript,
      Markdown,
      BlockAddress,
      RawPlate,
      ImagePlate,
      BlockPlate,
      structureGuard(fs),
      Extension.create({ name: "dxCells", addProseMirrorPlugins: () => [cellText()] }),
    ],
    editorProps: {
      transformPastedHTML(html) {
        if (fs.on) return pasteForForeign(html, (s) => parser.parseFromString(s, "text/html"));
        return DOMPurify.sanitize(html, { FORBID_ATTR: ["id", "name", "style"], FORBID_TAGS: ["style"] });
      },
      transformPastedText(text) {
        // Line breaks would make new paragraphs, which a foreign document cannot take.
        return fs.on ? text.replace(/\s*[\r\n]+\s*/g, " ") : text;
      },
    },
    onUpdate: o.onChange,
    onSelectionUpdate: o.onChange,
    onTransaction: o.onChange,
  });
}

/** Loads a foreign document's HTML as it stands (tabs and runs of blanks kept), the guard off for this one load. */
export function loadForeignHTML(editor: Editor, fs: ForeignState, html: string): void {
  fs.guard = false;
  try {
    editor.commands.setContent(html, { emitUpdate: true, parseOptions: { preserveWhitespace: "full" } });
  } finally {
    setTimeout(() => (fs.guard = true), 0);
  }
}

/** Loads Markdown through the kit's converter. */
export function loadMarkdown(editor: Editor, text: string): void {
  editor.commands.setContent(text, { emitUpdate: true, contentType: "markdown" });
}

/** The content as Markdown. */
export function toMarkdown(editor: Editor): string {
  return editor.getMarkdown();
}
