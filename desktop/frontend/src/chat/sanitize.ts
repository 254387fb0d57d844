// Every piece of model text that becomes markup passes DOMPurify after our
// renderer; links and images never point at script or data addresses. Model
// and document HTML keeps only the classes our renderer writes (so it cannot
// borrow the page's own overlays) and no id or name (so it cannot stand in
// for the page's elements).
import DOMPurify, { type DOMPurify as Purifier } from "dompurify";
import { mdToHtmlOrDense, plainHtml, DENSE_CHARS, DENSE_FROM, RENDERED_CLASSES } from "../md/markdown";
import { pieceLongText } from "../md/plain";

const BAD_URL = /^(javascript|data|vbscript):/i;

// Its own instance: the hooks must not touch the diagrams' SVG, which keeps its classes.
let purifier: Purifier | null = null;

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
      const kept = cls.split(/\s+/).filter((c) => RENDERED_CLASSES.has(c));
      if (kept.length) node.setAttribute("class", kept.join(" "));
      else node.removeAttribute("class");
    }
    if (node.tagName === "A" && node.getAttribute("href") && !node.getAttribute("href")!.startsWith("#")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  purifier = p;
  return p;
}

export function sanitize(html: string): string {
  return instance().sanitize(html, {
    ADD_ATTR: ["target"],
    FORBID_TAGS: ["style", "form", "iframe", "object", "embed", "base", "link", "meta", "svg", "math", "template", "dialog"],
    // Nothing from the text may take the focus, open a layer above the page or be looked up by name.
    FORBID_ATTR: ["style", "id", "name", "autofocus", "tabindex", "accesskey", "popover", "popovertarget", "popovertargetaction"],
    ALLOW_DATA_ATTR: true,
  }) as string;
}

function tooDense(text: string, html: string): boolean {
  if (html.length < DENSE_FROM * 3) return false;
  let tags = 0;
  for (let p = html.indexOf("<"); p >= 0; p = html.indexOf("<", p + 1)) tags++;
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
    const raw = mdToHtmlOrDense(text);
    // A long text that turns into markup this dense is not prose: its elements
    // would cost the sanitiser and the layout more than the page can spend.
    html = raw === null || tooDense(text, raw) ? plain(text) : pieceLongText(sanitize(raw));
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
