// Every piece of model text that becomes markup passes DOMPurify after our
// renderer; links and images never point at script or data addresses.
import DOMPurify from "dompurify";
import { mdToHtml, escHtml } from "../md/markdown";

const BAD_URL = /^(javascript|data|vbscript):/i;

let hooked = false;

function hook(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    for (const attr of ["href", "src", "xlink:href", "action", "formaction"]) {
      const v = node.getAttribute?.(attr);
      if (v !== null && v !== undefined && BAD_URL.test(v.replace(/[\u0000-\u0020\u007f-\u009f]/g, ""))) node.setAttribute(attr, "#");
    }
    if (node.tagName === "A" && node.getAttribute("href") && !node.getAttribute("href")!.startsWith("#")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
}

export function sanitize(html: string): string {
  hook();
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ["target"],
    FORBID_TAGS: ["style", "form", "iframe", "object", "embed", "base", "link", "meta", "svg", "math", "template"],
    FORBID_ATTR: ["style"],
    ALLOW_DATA_ATTR: true,
  }) as string;
}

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
    html = sanitize(mdToHtml(text));
  } catch {
    html = '<pre class="plain">' + escHtml(text) + "</pre>";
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
