// Every piece of model text that becomes markup passes DOMPurify after our
// renderer; links and images never point at script or data addresses.
//
// The text's own HTML keeps only the few classes the renderer writes into it
// (a table's wrapper, a task item, the notes' section) and no data attribute,
// id or name: it cannot borrow the page's overlays, stand in for the page's
// elements, or pass for one of the renderer's cards that the page's handlers
// act on (copy, expand, preview, diagrams, footnotes). Those are the
// renderer's own elements: they are put where their markers stand only after
// the text's markup is clean, each parsed on its own, so no markup of the
// text can wrap, reach into or imitate them.
import DOMPurify, { type DOMPurify as Purifier } from "dompurify";
import { mdToParts, plainHtml, DENSE_CHARS, DENSE_FROM, MIXED_CLASSES, OWN_CLASSES, OWN_MARKER, type Rendered } from "../md/markdown";
import { pieceLongText } from "../md/plain";

const BAD_URL = /^(javascript|data|vbscript):/i;
const MARKER_START = "\u0004";
// Elements whose text never holds elements: a marker there is dropped.
const TEXT_ONLY = new Set(["TEXTAREA", "OPTION", "TITLE", "NOSCRIPT", "XMP", "NOEMBED", "NOFRAMES", "PLAINTEXT", "SCRIPT", "STYLE"]);

// Its own instance: the hooks must not touch the diagrams' SVG, which keeps its classes.
let purifier: Purifier | null = null;
/** The classes the running pass keeps. */
let keptClasses: ReadonlySet<string> = MIXED_CLASSES;
/** Whether the running pass's markup holds markers of own elements. */
let withMarkers = false;

function instance(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("afterSanitizeAttributes", (node) => {
    for (const attr of ["href", "src", "xlink:href", "action", "formaction"]) {
      const v = node.getAttribute?.(attr);
      if (v !== null && v !== undefined && BAD_URL.test(v.replace(/[\u0000-\u0020\u007f-\u009f]/g, ""))) node.setAttribute(attr, "#");
    }
    const cls = node.getAttribute?.("class");
    if (cls !== null && cls !== undefined) {
      const kept = cls.split(/\s+/).filter((c) => keptClasses.has(c));
      if (kept.length) node.setAttribute("class", kept.join(" "));
      else node.removeAttribute("class");
    }
    // A marker written into an attribute by a pass of the renderer is no element.
    if (withMarkers && node.attributes) {
      for (const a of [...node.attributes]) if (a.value.includes(MARKER_START)) node.setAttribute(a.name, a.value.replace(OWN_MARKER, ""));
    }
    if (node.tagName === "A" && node.getAttribute("href") && !node.getAttribute("href")!.startsWith("#")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  purifier = p;
  return p;
}

const FORBID_TAGS = ["style", "form", "iframe", "object", "embed", "base", "link", "meta", "svg", "math", "template", "dialog"];
// Nothing from the text may take the focus, open a layer above the page or be looked up by name.
const FORBID_ATTR = ["style", "id", "name", "autofocus", "tabindex", "accesskey", "popover", "popovertarget", "popovertargetaction"];

function purify(html: string, classes: ReadonlySet<string>, dataAttributes: boolean): HTMLElement {
  keptClasses = classes;
  withMarkers = html.includes(MARKER_START);
  try {
    return instance().sanitize(html, { ADD_ATTR: ["target"], FORBID_TAGS, FORBID_ATTR, ALLOW_DATA_ATTR: dataAttributes, RETURN_DOM: true }) as HTMLElement;
  } finally {
    keptClasses = MIXED_CLASSES;
    withMarkers = false;
  }
}

/** Markup the renderer made itself (a card): its classes and data attributes kept, everything else as for the text. */
export function sanitizeOwn(html: string): string {
  return purify(html, OWN_CLASSES, true).innerHTML;
}

/** A rendering as the page inserts it: the text's markup cleaned, then the renderer's own elements where their markers stand. */
export function sanitizeRendered(r: Rendered): string {
  const body = purify(r.html, MIXED_CLASSES, false);
  if (!r.own.length) return body.innerHTML;
  // Each own element parsed once, on its own (in a wrapper of its own), with the classes and data it carries.
  const owned = purify(r.own.map((p) => "<div>" + p + "</div>").join(""), OWN_CLASSES, true);
  const pieces: Array<Element | undefined> = [...owned.children];
  const doc = body.ownerDocument;
  const texts: Text[] = [];
  const walker = doc.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if ((n as Text).data.includes(MARKER_START)) texts.push(n as Text);
  for (const t of texts) {
    const parent = t.parentElement;
    if (!parent || TEXT_ONLY.has(parent.tagName)) {
      t.data = t.data.replace(OWN_MARKER, "");
      continue;
    }
    const frag = doc.createDocumentFragment();
    let last = 0;
    for (const m of t.data.matchAll(OWN_MARKER)) {
      if (m.index! > last) frag.append(t.data.slice(last, m.index));
      const piece = pieces[Number(m[1])];
      // Each element stands once; a marker repeated by a pass of the renderer shows nothing more.
      if (piece) {
        frag.append(...piece.childNodes);
        pieces[Number(m[1])] = undefined;
      }
      last = m.index! + m[0].length;
    }
    if (last < t.data.length) frag.append(t.data.slice(last));
    t.replaceWith(frag);
  }
  return body.innerHTML;
}

function tooDense(text: string, r: Rendered): boolean {
  let length = r.html.length;
  for (const p of r.own) length += p.length;
  if (length < DENSE_FROM * 3) return false;
  let tags = 0;
  for (const html of [r.html, ...r.own]) for (let p = html.indexOf("<"); p >= 0; p = html.indexOf("<", p + 1)) tags++;
  return tags > DENSE_FROM && tags * DENSE_CHARS > text.length;
}

const plain = plainHtml;

// Rendered Markdown by display mode and text: at most 200 entries and 4 MiB.
const CACHE_LIMIT = 200;
const CACHE_BYTES = 4 * 1024 * 1024;
const cache = new Map<string, { html: string; bytes: number }>();
let cacheBytes = 0;

export function renderMarkdown(text: string, mode = "dev"): string {
  const cacheable = text.length <= 65536;
  const key = mode + "\u0000" + text;
  if (cacheable) {
    const hit = cache.get(key);
    if (hit) {
      cache.delete(key);
      cache.set(key, hit);
      return hit.html;
    }
  }
  let html: string;
  try {
    const parts = mdToParts(text);
    // A long text that turns into markup this dense is not prose: its elements
    // would cost the sanitiser and the layout more than the page can spend.
    html = parts === null || tooDense(text, parts) ? plain(text) : pieceLongText(sanitizeRendered(parts));
  } catch {
    html = plain(text);
  }
  if (cacheable) {
    const bytes = 2 * (key.length + html.length);
    cache.set(key, { html, bytes });
    cacheBytes += bytes;
    for (const [k, v] of cache) {
      if (cache.size <= CACHE_LIMIT && cacheBytes <= CACHE_BYTES) break;
      cache.delete(k);
      cacheBytes -= v.bytes;
    }
  }
  return html;
}
