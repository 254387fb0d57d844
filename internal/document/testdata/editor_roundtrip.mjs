// Hands editor HTML to the rich-text editor (TipTap with the extensions the
// page's editor loads, read through happy-dom) and prints the HTML the editor
// gives back. Usage: node editor_roundtrip.mjs IN.html > OUT.html
// The script must sit in the folder whose node_modules hold the editor.
import { readFileSync } from "node:fs";

import { Extension, Node, mergeAttributes } from "@tiptap/core";
import Image from "@tiptap/extension-image";
import Subscript from "@tiptap/extension-subscript";
import Superscript from "@tiptap/extension-superscript";
import { TableKit } from "@tiptap/extension-table";
import { TextStyleKit } from "@tiptap/extension-text-style";
import { generateHTML, generateJSON } from "@tiptap/html";
import StarterKit from "@tiptap/starter-kit";

// Block addresses of a document open for editing, kept on the blocks that carry them.
const BlockIds = Extension.create({
  name: "dxBlockIds",
  addGlobalAttributes() {
    const keep = (name) => ({
      default: null,
      parseHTML: (el) => el.getAttribute(name),
      renderHTML: (attrs) => (attrs[name] == null ? {} : { [name]: attrs[name] }),
    });
    return [
      { types: ["paragraph", "heading", "table"], attributes: { "data-dx-b": keep("data-dx-b") } },
      { types: ["tableCell", "tableHeader"], attributes: { "data-dx-tc": keep("data-dx-tc") } },
    ];
  },
});

// A locked inline plate standing for a piece of the source the editor cannot show.
const RawPlaceholder = Node.create({
  name: "dxRaw",
  group: "inline",
  inline: true,
  atom: true,
  selectable: true,
  draggable: false,
  marks: "",
  addAttributes() {
    return { raw: { default: null, parseHTML: (el) => el.getAttribute("data-dx-raw"), renderHTML: () => ({}) } };
  },
  parseHTML() {
    return [{ tag: "span[data-dx-raw]" }];
  },
  renderHTML({ node, HTMLAttributes }) {
    return ["span", mergeAttributes(HTMLAttributes, { "data-dx-raw": node.attrs.raw, class: "dx-raw" })];
  },
});

const extensions = [
  StarterKit.configure({ heading: { levels: [1, 2, 3, 4] } }),
  TextStyleKit,
  TableKit.configure({ table: { resizable: false } }),
  Image.configure({ inline: true, allowBase64: true }),
  Subscript,
  Superscript,
  BlockIds,
  RawPlaceholder,
];

const html = readFileSync(process.argv[2], "utf8");
const json = generateJSON(html, extensions);
process.stdout.write(generateHTML(json, extensions));
