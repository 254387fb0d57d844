// Diagram code blocks drawn by Mermaid, loaded on first use from the page's
// own files. The strict page policy forbids inline style elements, so the
// diagram's styles move into a constructed style sheet, and its output passes
// the sanitiser's SVG profile before it reaches the page.
import DOMPurify from "dompurify";

type Mermaid = (typeof import("mermaid"))["default"];

let loading: Promise<Mermaid> | null = null;
let seq = 0;

function load(): Promise<Mermaid> {
  loading ??= import("mermaid").then((m) => {
    const dark = document.documentElement.dataset.theme !== "light";
    m.default.initialize({ startOnLoad: false, securityLevel: "strict", theme: dark ? "dark" : "default", htmlLabels: false, flowchart: { htmlLabels: false }, fontFamily: "DejaVu Sans, sans-serif" });
    return m.default;
  });
  return loading;
}

function adoptStyles(css: string): void {
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  } catch {
    /* an unstyled diagram is still a diagram */
  }
}

function toNode(svg: string): Element | null {
  const styles: string[] = [];
  const bare = svg.replace(/<style[^>]*>([\s\S]*?)<\/style>/gi, (_, css: string) => {
    styles.push(css);
    return "";
  });
  const clean = DOMPurify.sanitize(bare, { USE_PROFILES: { svg: true, svgFilters: true }, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
  const node = clean.querySelector("svg");
  if (!node) return null;
  for (const css of styles) adoptStyles(css);
  // Style attributes become CSSOM declarations, which the policy allows.
  for (const el of [node, ...node.querySelectorAll<SVGElement>("[style]")]) {
    const v = el.getAttribute("style");
    if (v === null) continue;
    el.removeAttribute("style");
    (el as SVGElement).style.cssText = v;
  }
  return node;
}

/** Draws every diagram block under root that is not drawn yet. */
export async function drawDiagrams(root: ParentNode): Promise<void> {
  const blocks = [...root.querySelectorAll<HTMLElement>("pre.mermaid-pre:not([data-drawn])")];
  if (!blocks.length) return;
  for (const b of blocks) b.dataset.drawn = "1";
  let mermaid: Mermaid;
  try {
    mermaid = await load();
  } catch {
    return;
  }
  for (const pre of blocks) {
    if (!pre.isConnected) continue;
    try {
      const { svg } = await mermaid.render("qdiagram-" + ++seq, pre.textContent ?? "");
      const node = toNode(svg);
      if (!node || !pre.isConnected) continue;
      const fig = document.createElement("div");
      fig.className = "diagram";
      fig.append(node);
      pre.replaceWith(fig);
    } catch {
      pre.classList.add("diagram-failed");
      pre.title = "Диаграмму не удалось нарисовать";
    }
  }
}
