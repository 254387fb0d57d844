// Latin words a Russian page shows: what the interface must not leave in
// English. Product and service names, units, formats and keys are allowed;
// code, paths, file names and typed values are not words.

export const ALLOWED = new Set(("Quorel DeepSeek OpenAI Claude Anthropic Qwen Ollama BazaarLink Mistral Gemini Google Yandex GigaChat " +
  "API MCP JSON URL HTTP HTTPS SMTP STARTTLS DOCX PDF OCR VLM AI GPU CPU RAM Enter Shift Ctrl Esc Tab Alt OK Markdown Mermaid " +
  "ms KB MB GB px Vosk Whisper Linux GTK WebKit Chromium Word Gmail Mail e-mail E-mail CSV DOCX LAN cron").split(" "));

/** Visible Latin words outside code, inputs and allowed names, with where they stand. */
export function latinWords(page) {
  return page.evaluate((allowed) => {
    const ok = new Set(allowed);
    const found = [];
    // Code, typed text and what the user or a file named are not the interface's words;
    // nor is a language's own name in the language picker.
    const skip = (el) => !!el.closest("code, pre, kbd, samp, textarea, input, .mono, .md, [translate=no], .path, [lang]:not([lang=ru]):not(html)");
    const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    const scan = (text, where) => {
      for (const m of text.matchAll(/[A-Za-z](?:[A-Za-z'’]|-(?=[A-Za-z]))*/g)) {
        const w = m[0];
        if (ok.has(w)) continue;
        // File names, addresses and options are code, not words.
        if (/\.[a-z]{2,}|--?[a-z]|\/|@/.test(text.slice(Math.max(0, m.index - 12), m.index + w.length + 6))) continue;
        // A key ("Ctrl+B"), a formatting glyph ("H1", "x²") or a button drawn as one letter ("S") is a symbol.
        if (w.length === 1 && (text[m.index - 1] === "+" || /^[\d\u00B2\u00B3\u00B9\u2070-\u209F]/.test(text.slice(m.index + 1)) || text.trim() === w)) continue;
        found.push(`${w} «${text.trim().slice(0, 80)}» in ${where}`);
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    // A text broken into pieces where it may wrap (an address with <wbr>) is read whole, once.
    const whole = new Set();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest("option") || skip(el) || !visible(el)) continue;
      const holder = el.querySelector(":scope > wbr") ? el : el.parentElement?.querySelector(":scope > wbr") ? el.parentElement : null;
      if (holder) {
        if (whole.has(holder)) continue;
        whole.add(holder);
        scan(holder.textContent ?? "", holder.className || holder.tagName);
        continue;
      }
      scan(n.textContent ?? "", el.className || el.tagName);
    }
    // A closed list shows only its chosen option.
    for (const sel of document.querySelectorAll("select")) {
      const opt = sel.selectedOptions[0];
      if (opt && visible(sel) && !skip(opt)) scan(opt.textContent ?? "", `choice of ${sel.getAttribute("aria-label") || sel.name || sel.className}`);
    }
    for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
      if (skip(el) && !el.matches("input, textarea")) continue;
      if (!visible(el)) continue;
      for (const a of ["title", "aria-label", "placeholder"]) if (el.getAttribute(a)) scan(el.getAttribute(a), `${a} of ${el.className || el.tagName}`);
    }
    return found;
  }, [...ALLOWED]);
}

/** Opens help and every section and card in it, looking at each with `look("help")`. */
export async function lookThroughHelp(page, look) {
  await page.getByRole("button", { name: "Справка" }).first().click();
  await page.waitForSelector(".help-search");
  for (const tab of await page.locator(".help-panel [role=tab], .help-tabs button").all()) {
    await tab.click();
    for (const head of await page.locator(".help-card-head").all()) await head.click();
    await look("help");
  }
  await page.keyboard.press("Escape");
}
