// The creative mode's design preview: an HTML code block of an answer is shown
// as the page it describes, in a frame sandboxed to scripts only. The frame's
// document has no origin of its own (no allow-same-origin), so the model's
// markup can neither read the page nor call the program; there is no "open in
// a new window", which would run that markup with the page's own origin.

const HTML_START = /^\s*(?:<!doctype\s+html|<html[\s>]|<head[\s>]|<body[\s>]|<style[\s>])/i;

export function isHtmlCode(lang: string, code: string): boolean {
  return lang.trim().toLowerCase() === "html" || HTML_START.test(code);
}

/** Replaces the HTML code cards under `root` by previews and hides the other code cards. */
export function showDesignPreviews(root: HTMLElement): void {
  for (const card of root.querySelectorAll<HTMLElement>(".code-card")) {
    const code = card.dataset.full ?? "";
    const lang = card.querySelector(".lang")?.textContent ?? "";
    if (!isHtmlCode(lang, code)) {
      card.hidden = true;
      continue;
    }
    const url = URL.createObjectURL(new Blob([code], { type: "text/html;charset=utf-8" }));
    const frame = document.createElement("iframe");
    frame.className = "design-frame";
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("loading", "lazy");
    frame.setAttribute("referrerpolicy", "no-referrer");
    frame.title = "Предпросмотр дизайна";
    frame.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
    frame.src = url;
    const box = document.createElement("div");
    box.className = "design-preview";
    box.append(frame);
    card.replaceWith(box);
  }
}
