// Debian's Chromium driven by playwright-core, headless. Every page gets a
// context of its own: fresh storage, and a fake clock installed for one page
// never leaks into the next.
import { chromium } from "playwright-core";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export async function launch({ args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", ...args],
  });
  const open = new Set();
  return {
    async newPage() {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "ru-RU" });
      const page = await context.newPage();
      open.add(page);
      page.on("close", () => {
        open.delete(page);
        void context.close().catch(() => {});
      });
      return page;
    },
    pages: () => [...open],
    close: () => browser.close(),
  };
}

/** A fresh page that records console errors. */
export async function newPage(ctx) {
  const page = await ctx.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") page.errors.push(m.text());
  });
  return page;
}

/**
 * The main window of a user past onboarding, ready; `init` runs before the
 * page's own scripts, `clock` installs a fake clock before them, `connected`
 * also waits for its event socket.
 */
export async function openMain(ctx, rt, { init, clock = false, connected = false } = {}) {
  const page = await newPage(ctx);
  await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  if (connected) await rt.waitConnected();
  return page;
}

export function artifactsDir() {
  const dir = process.env.QUOREL_PAGE_ARTIFACTS || join(tmpdir(), "quorel-page-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * What the page shows that holds an invisible format character (Unicode
 * category Cf, the joiner inside an emoji sequence aside): text nodes, the
 * attributes a user reads or a download takes, and field values.
 */
export async function invisibleShown(page) {
  return page.evaluate(() => {
    // Format and other default-ignorable characters; an emoji's joiner and
    // its one variation selector are part of it.
    const invisible = /[\p{Cf}\p{Default_Ignorable_Code_Point}]/u;
    const hidden = (s) =>
      invisible.test(s.replace(/(?<=\p{Extended_Pictographic}\uFE0F?)\u200D(?=\p{Extended_Pictographic})/gu, "").replace(/(?<=\p{Emoji})[\uFE00-\uFE0F\u{E0100}-\u{E01EF}]/gu, ""));
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      if (n.nodeType === Node.TEXT_NODE) {
        if (hidden(n.data)) found.push(`${n.parentElement?.className}: ${JSON.stringify(n.data)}`);
        continue;
      }
      for (const a of n.attributes) {
        if (["title", "download", "aria-label", "alt", "placeholder", "value"].includes(a.name) && hidden(a.value)) found.push(`${n.className} [${a.name}]: ${JSON.stringify(a.value)}`);
      }
      if ((n instanceof HTMLInputElement || n instanceof HTMLTextAreaElement) && hidden(n.value)) found.push(`${n.className} value: ${JSON.stringify(n.value)}`);
    }
    return found;
  });
}
