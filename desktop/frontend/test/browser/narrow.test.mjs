// The page at 900 and 1280 px, dark and light, against a fake program: the
// composer's hint, the editor's bars, the session pills, the mail form, the
// contacts table and the text viewer's export button hold their text whole.
// Screenshots of each land in the artefacts folder; the checks are geometry.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

let rt, ctx;
const now = Date.now();
const sessions = Array.from({ length: 12 }, (_, i) => ({
  id: `s-pill-${String(i).padStart(6, "0")}`,
  name: `Сессия ${i + 1}: квартальный отчёт отдела`,
  created_at: new Date(now - (i + 1) * 3600e3).toISOString(),
  updated_at: new Date(now - (i + 1) * 3600e3).toISOString(),
  message_count: 2,
}));
const OPENED = '<h1 data-dx-b="1">Заголовок</h1><p data-dx-b="2">Текст документа.</p>';
let exportGate = null;

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? [] : sessions),
      GetSession: (id) => ({ id, name: sessions.find((s) => s.id === id)?.name ?? "", messages: [] }),
      ChatStream: null,
      // As the program lists it: a manifest without a sidebar of its own still has the member, empty.
      PluginsList: [{ id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5 }, sidebar: { label: "", icon: "", section: "" }, view: { mount: "ContactsView" } }],
      ContactsList: () => [
        { region: "Алтайский край", role: "экономика", title: "Министерство экономического развития Алтайского края", fio: "Иванов Иван Иванович", email: "econ@altai.example.ru", phone: "+7 (3852) 00-00-00", site: "econ.altai.example.ru", address: "г. Барнаул, пр. Ленина, д. 1", verified: true },
        { region: "Алтайский край", role: "туризм", title: "Министерство туризма", fio: "", email: "", phone: "", site: "", address: "", verified: false },
        // Names with hyphens in their domains: one name each, broken only at a dot, "@" or "/".
        { region: "Псковская область", role: "экономика", title: "Комитет по экономическому развитию Псковской области", fio: "Петров Пётр Петрович", email: "priem@min-ekonomiki.pskov-region.example.ru", phone: "+7 (8112) 00-00-00", site: "ekonomika.pskov-region.example.ru/o-komitete", address: "г. Псков, ул. Некрасова, д. 23", verified: true },
      ],
      ContactsState: () => ({ problems: [] }),
      // The program's own engines, with their own names.
      EnginesList: () => ({
        functions: [
          { id: "ocr", name: "OCR", mode: "auto", engines: [{ id: "local-vlm", name: "Локальный VLM", kind: "local", free: true, available: true }, { id: "ai-vision", name: "Мультимодальный ИИ по ключу (расширенный)", kind: "api", free: false, available: true }] },
          { id: "vision", name: "Vision (описание картинки)", mode: "auto", engines: [{ id: "local-vlm", name: "Локальный VLM", kind: "local", free: true, available: true }, { id: "ai-vision", name: "Мультимодальный ИИ по ключу (расширенный)", kind: "api", free: false, available: true }] },
          { id: "pdf_extract", name: "PDF-распознавание", mode: "auto", engines: [{ id: "surya", name: "Surya 2 (локальный, с геометрией)", kind: "local", free: true, available: true }, { id: "pypdf", name: "pypdf (текстовый слой)", kind: "local", free: true, available: true }, { id: "rapidocr", name: "rapidocr (офлайн OCR)", kind: "local", free: true, available: true }, { id: "vlm", name: "Мультимодальный ИИ по ключу (сканы)", kind: "api", free: false, available: true }] },
        ],
      }),
      SmtpGet: () => ({ configured: false }),
      SmtpTest: () => {
        throw new Error("не удалось подключиться к smtp.example.ru:465: Could not resolve host: smtp.example.ru");
      },
      DocxOpen: (r) => ({ sessionId: "0123456789abcdef0123456789abcdef", name: r?.name ?? "a.docx", html: OPENED, blocks: 2, rawCount: 0, warnings: [] }),
      DocxDiscard: { ok: true },
      Export: () => (exportGate ?? Promise.resolve()).then(() => ({ url: "/api/export-file/x.docx", path: "/ws/.quorel/exports/x.docx", name: "x.docx", size: 1 })),
      RevealInExplorer: null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

const LAYOUTS = [900, 1280].flatMap((width) => ["dark", "light"].map((theme) => ({ width, theme, label: `${width}px ${theme}` })));
const WIDE_TOO = [...LAYOUTS, ...["dark", "light"].map((theme) => ({ width: 1920, theme, label: `1920px ${theme}` }))];

async function open({ width, theme }) {
  const page = await newPage(ctx);
  await page.setViewportSize({ width, height: 800 });
  await page.addInitScript((th) => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-session", "s-pill-000000");
    localStorage.setItem("quorel-theme", th);
  }, theme);
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  return page;
}

const shot = (page, name, { width, theme }) => page.screenshot({ path: join(artifactsDir(), `narrow-${name}-${width}-${theme}.png`) });

/** Elements under `root` whose text is cut: wider than their box, or beside the edge of what clips them. */
function clipped(page, root, selector) {
  return page.evaluate(([root, selector]) => {
    const out = [];
    for (const el of document.querySelector(root)?.querySelectorAll(selector) ?? []) {
      if (!el.getClientRects().length) continue;
      const r = el.getBoundingClientRect();
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.textContent.trim()}: text wider than its box`);
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX === "visible" && s.overflowY === "visible") continue;
        const b = p.getBoundingClientRect();
        // Sideways only: a panel that scrolls down is read by scrolling.
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(`${el.textContent.trim()}: outside ${p.className}`);
        break;
      }
      if (r.right > innerWidth + 0.5) out.push(`${el.textContent.trim()}: outside the window`);
    }
    return out;
  }, [root, selector]);
}

/**
 * Words under `root` drawn on more than one line: broken mid-word. A word is
 * a run of letters and digits: an address may wrap at its "@", "." or "/".
 */
function brokenWords(page, root) {
  return page.evaluate((root) => {
    const out = [];
    const base = document.querySelector(root);
    if (!base) return [`${root}: not there`];
    const walker = document.createTreeWalker(base, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.parentElement?.getClientRects().length) continue;
      for (const m of n.data.matchAll(/[\p{L}\p{N}]+/gu)) {
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (tops.size > 1) out.push(`«${m[0]}» on ${tops.size} lines`);
      }
    }
    return out;
  }, root);
}

/**
 * Addresses, sites and phones under `root` broken across lines anywhere but
 * after "@", "/" or a blank or before a dot: "pskov-|region" is one name
 * broken in two.
 */
function addressBreaks(page, root) {
  return page.evaluate((root) => {
    const out = [];
    for (const a of document.querySelectorAll(root + " .ct-table td a")) {
      const text = a.textContent;
      const tops = [];
      const walker = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.data.length; i++) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const box = [...range.getClientRects()].find((r) => r.width > 0);
          tops.push(box ? box.top : null);
        }
      }
      for (let i = 1; i < text.length; i++) {
        if (tops[i] === null || tops[i - 1] === null || tops[i] <= tops[i - 1] + 2) continue;
        if (text[i - 1] === "@" || text[i - 1] === "/" || text[i - 1] === " " || text[i] === ".") continue;
        out.push(`«${text.slice(0, i)}|${text.slice(i)}»`);
      }
    }
    return out;
  }, root);
}

test("contacts with the side panel wanted and the settings: nothing cut or broken mid-word at 900, 1280 and 1920 px", async () => {
  for (const layout of WIDE_TOO) {
    const page = await open(layout);
    await page.locator(".rail .rail-btn").first().click();
    await page.waitForSelector("body.panel-open .session-row");
    await page.locator('button[data-tab="mailing.registry"]').click();
    await page.waitForSelector(".ct-region .ct-table");
    // A panel with nothing of the tab's own in it is not drawn: the table takes the room.
    const panel = await page.evaluate(() => document.body.classList.contains("panel-open") ? document.querySelector(".sidepanel").innerText.trim() : "");
    assert.equal(panel, "", `${layout.label}: the side panel holds only «${panel}»`);
    await shot(page, "contacts-panel", layout);
    assert.deepEqual(await clipped(page, ".contacts-view", "button, .ct-table td > *, .ct-table th"), [], layout.label);
    assert.deepEqual(await brokenWords(page, ".contacts-view"), [], layout.label);
    assert.deepEqual(await addressBreaks(page, ".contacts-view"), [], layout.label);
    // Back in the chat the panel the user opened is there again.
    await page.locator('.tabstrip button[data-tab="chat"]').click();
    await page.waitForSelector("body.panel-open .session-row");

    await page.getByRole("button", { name: "Настройки" }).first().click();
    await page.waitForSelector(".settings-panel .engine-scope button");
    await page.locator(".settings-panel .engine-scope").scrollIntoViewIfNeeded();
    await shot(page, "settings", layout);
    assert.deepEqual(await clipped(page, ".settings-panel", ".set-row *"), [], layout.label);
    // A row's controls stand inside the row, not over the panel's edge.
    const beyond = await page.locator(".settings-panel .set-row").evaluateAll((rows) =>
      rows.flatMap((row) => {
        const b = row.getBoundingClientRect();
        return [...row.querySelectorAll("*")].filter((e) => {
          const r = e.getBoundingClientRect();
          return r.width && (r.left < b.left - 0.5 || r.right > b.right + 0.5);
        }).map((e) => `${e.textContent.trim() || e.className}: beyond its row`);
      }),
    );
    assert.deepEqual(beyond, [], layout.label);
    assert.deepEqual(await brokenWords(page, ".settings-panel"), [], layout.label);
    await page.close();
  }
});

test("the composer's hint stays on one line of its field, with the side panel open too, idle and busy", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.locator(".rail .rail-btn").first().click();
    await page.waitForSelector("body.panel-open .session-row");
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".main")).marginLeft === "292px");
    await measure(page, layout, "Напишите сообщение");
    await shot(page, "composer", layout);
    // A turn running: the field's hint says what Enter does now.
    await rt.waitConnected();
    const n = rt.callsOf("ChatStream").length;
    await page.locator("#composer-input").fill("вопрос");
    await page.locator("#composer-input").press("Enter");
    await rt.waitCall("ChatStream", n + 1);
    await page.waitForSelector(".stop-btn:not([hidden])");
    await measure(page, layout, "Ответ идёт");
    await shot(page, "composer-busy", layout);
    await page.close();
  }
});

async function measure(page, layout, lead) {
  {
    const fit = await page.evaluate(() => {
      const input = document.querySelector("#composer-input");
      const s = getComputedStyle(input);
      const g = document.createElement("canvas").getContext("2d");
      g.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const lines = Math.round((input.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / parseFloat(s.lineHeight));
      return { text: input.placeholder, width: g.measureText(input.placeholder).width, room, lines };
    });
    assert.ok(fit.text.startsWith(lead), `${layout.label}: ${fit.text}`);
    assert.ok(fit.width <= fit.room || fit.lines > 1, `${layout.label}: «${fit.text}» takes ${Math.round(fit.width)}px of ${Math.round(fit.room)}px on ${fit.lines} line`);
  }
}

test("the last answer's copy and fork buttons stay above the composer at every width, after a resize too", async () => {
  const long = "Длинный ответ с таблицей и пояснениями, который переносится на несколько строк при узком окне. ".repeat(6);
  const messages = Array.from({ length: 6 }, (_, i) => [{ role: "user", content: "Вопрос " + (i + 1) }, { role: "assistant", content: long + "\n\n" + long }]).flat();
  rt.on("GetSession", (id) => ({ id, name: sessions.find((s) => s.id === id)?.name ?? "", messages }));
  try {
    const where = (page) =>
      page.evaluate(() => {
        const foot = [...document.querySelectorAll(".msg.assistant .msg-foot")].pop();
        const buttons = [...(foot?.querySelectorAll("button") ?? [])].map((b) => b.getBoundingClientRect());
        const chat = document.getElementById("chat").getBoundingClientRect();
        const composer = document.getElementById("input-area").getBoundingClientRect();
        const c = document.getElementById("chat");
        return { gap: c.scrollHeight - c.scrollTop - c.clientHeight, n: buttons.length, top: Math.min(...buttons.map((r) => r.top)), bottom: Math.max(...buttons.map((r) => r.bottom)), chatTop: chat.top, chatBottom: chat.bottom, composerTop: composer.top };
      });
    const check = async (page, label) => {
      // Drawn and laid out: two frames after the last change.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const w = await where(page);
      assert.equal(w.n, 2, label);
      assert.ok(w.bottom <= Math.min(w.composerTop, w.chatBottom) && w.top >= w.chatTop, `${label}: ${JSON.stringify(w)}`);
    };
    for (const layout of LAYOUTS) {
      const page = await open(layout);
      await page.waitForSelector(".msg.assistant .msg-foot .fork-btn");
      await check(page, layout.label);
      // The window made smaller, then narrower, then both at once.
      for (const size of [{ width: layout.width, height: 640 }, { width: 900, height: 640 }, { width: layout.width, height: 800 }, { width: 900, height: 600 }]) {
        await page.setViewportSize(size);
        await check(page, `${layout.label} → ${size.width}×${size.height}`);
      }
      await shot(page, "last-answer", layout);
      await page.close();
    }
  } finally {
    rt.on("GetSession", (id) => ({ id, name: sessions.find((s) => s.id === id)?.name ?? "", messages: [] }));
  }
});

test("the session pills show that more stand beyond the edge, and stop showing it at the end", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.waitForFunction(() => document.querySelectorAll(".modbar .pill").length === 11);
    const look = () => page.evaluate(() => {
      const pills = document.querySelector(".modbar .pills");
      const bar = document.querySelector(".modbar").getBoundingClientRect();
      const p = pills.getBoundingClientRect();
      return { overflows: pills.scrollWidth > pills.clientWidth + 1, right: pills.classList.contains("more-right"), left: pills.classList.contains("more-left"), mask: getComputedStyle(pills).maskImage || getComputedStyle(pills).webkitMaskImage, inside: p.left >= bar.left - 0.5 && p.right <= bar.right + 0.5 };
    });
    const start = await look();
    assert.ok(start.overflows, `${layout.label}: eleven long pills fit`);
    assert.ok(start.inside, `${layout.label}: the pills stand outside their bar`);
    assert.deepEqual([start.right, start.left], [true, false], layout.label);
    assert.notEqual(start.mask, "none", `${layout.label}: no cue at the edge`);
    await shot(page, "pills", layout);
    await page.evaluate(() => {
      const pills = document.querySelector(".modbar .pills");
      pills.scrollLeft = pills.scrollWidth;
    });
    await page.waitForFunction(() => !document.querySelector(".modbar .pills").classList.contains("more-right"));
    const end = await look();
    assert.deepEqual([end.right, end.left], [false, true], layout.label);
    await page.close();
  }
});

test("the editor's note and bottom bar show every button whole", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.evaluate(() => {
      window.quorel.tabs.setEnabled("editor", true);
      window.quorel.tabs.activate("editor");
    });
    await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror");
    await page.setInputFiles("#plugin-editor .ed-file", { name: "a.docx", mimeType: "application/octet-stream", buffer: Buffer.from("PK fake") });
    await page.waitForSelector(".editor-view.ed-foreign .ProseMirror h1");
    assert.deepEqual(await clipped(page, ".editor-view", ".ed-status button:not(.ed-file), .ed-foreign-note button, .ed-foreign-note span"), [], layout.label);
    await shot(page, "editor", layout);
    await page.close();
  }
});

test("the mail form lines up its labels and says in the form why the check failed", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.getByRole("button", { name: "Настройки" }).first().click();
    const mail = page.locator('.set-group[data-section="mail"]');
    await mail.locator(".mail-status", { hasText: "Почта не настроена" }).waitFor();
    await mail.locator('input[name="smtp_user"]').fill("me@example.ru");
    await mail.locator('[data-act="smtp-save"]').click();
    await mail.locator(".mail-error:not([hidden])").waitFor();
    assert.equal(await mail.locator(".mail-status").innerText(), "Проверка не прошла");
    assert.equal(await mail.locator(".mail-error").innerText(), "Не удалось проверить почту, настройки не сохранены: не удалось подключиться к smtp.example.ru:465: Could not resolve host: smtp.example.ru");
    const rows = await mail.locator(".set-row").evaluateAll((rows) =>
      rows.filter((r) => r.querySelector("input, select")).map((r) => ({ label: r.firstElementChild.getBoundingClientRect().width, field: r.querySelector("input, select").getBoundingClientRect().left })),
    );
    assert.equal(new Set(rows.map((r) => Math.round(r.label))).size, 1, `${layout.label}: label widths ${rows.map((r) => r.label)}`);
    assert.equal(new Set(rows.map((r) => Math.round(r.field))).size, 1, `${layout.label}: fields start at ${rows.map((r) => r.field)}`);
    assert.deepEqual(await clipped(page, ".settings-panel", '[data-section="mail"] .set-row > *, .mail-error'), [], layout.label);
    await mail.scrollIntoViewIfNeeded();
    await shot(page, "mail", layout);
    await page.close();
  }
});

test("the contacts table names its columns and keeps a role on one line", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.locator('button[data-tab="mailing.registry"]').click();
    await page.waitForSelector(".ct-region .ct-table");
    const heads = await page.locator(".ct-table").first().locator("thead th").allInnerTexts();
    assert.deepEqual(heads.slice(0, 6), ["Роль", "Ведомство и ФИО", "E-mail", "Телефон", "Сайт", "Адрес"], layout.label);
    const badges = await page.locator(".role-badge").evaluateAll((els) => els.map((e) => ({ text: e.textContent, lines: e.getClientRects().length, whole: e.scrollWidth <= e.clientWidth + 1 })));
    for (const b of badges) assert.ok(b.lines === 1 && b.whole, `${layout.label}: «${b.text}» breaks`);
    const spill = await page.locator(".ct-table td > *").evaluateAll((els) =>
      els.filter((e) => {
        const r = e.getBoundingClientRect();
        const c = e.parentElement.getBoundingClientRect();
        return r.width && (r.left < c.left - 0.5 || r.right > c.right + 0.5);
      }).map((e) => e.textContent),
    );
    assert.deepEqual(spill, [], `${layout.label}: beyond their cells`);
    const wide = await page.evaluate(() => {
      const v = document.querySelector(".contacts-view");
      return v.scrollWidth <= v.clientWidth + 1 ? "" : `${v.scrollWidth} > ${v.clientWidth}: ` + [...v.querySelectorAll("*")].filter((e) => e.getBoundingClientRect().right > v.getBoundingClientRect().right + 1).slice(0, 5).map((e) => e.className || e.tagName).join(", ");
    });
    assert.equal(wide, "", `${layout.label}: the tab scrolls sideways`);
    await shot(page, "contacts", layout);
    await page.close();
  }
});

test("the text viewer's export button is disabled while it works and never says it works when free", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    await page.setInputFiles(".attach-input", { name: "заметка.txt", mimeType: "text/plain", buffer: Buffer.from("Текст заметки.") });
    await page.locator(".attach-chip .ac-open").click();
    await page.waitForSelector(".text-viewer");
    let release;
    exportGate = new Promise((r) => (release = r));
    const docx = page.locator(".text-viewer .tv-docx");
    await docx.click();
    await page.waitForFunction(() => document.querySelector(".text-viewer .tv-docx").textContent === "Создание…");
    assert.equal(await docx.isDisabled(), true, `${layout.label}: clickable while it works`);
    await shot(page, "viewer-busy", layout);
    release();
    exportGate = null;
    await page.waitForFunction(() => !document.querySelector(".text-viewer .tv-docx").disabled);
    assert.notEqual(await docx.innerText(), "Создание…", `${layout.label}: free, but says it works`);
    assert.deepEqual(await clipped(page, ".text-viewer", ".tv-actions > *"), [], layout.label);
    await shot(page, "viewer-done", layout);
    await page.close();
  }
});

test("the trust strip's sentence is read whole at 900 px with the sessions panel open", async () => {
  rt.on("TrustWarnings", ["Настройки рабочей папки не применены: mcp.json и cron.json из неё не загружены. Если файл ваш — выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1."]);
  try {
    for (const layout of LAYOUTS) {
      const page = await open(layout);
      await page.locator(".rail .rail-btn").first().click();
      await page.waitForSelector("body.panel-open .session-row");
      await page.waitForSelector(".trust-strip");
      await shot(page, "trust-strip", layout);
      assert.equal(await page.locator(".trust-strip .trust-text").innerText(), "Настройки рабочей папки выключены: она может быть чужой.", layout.label);
      assert.deepEqual(await clipped(page, ".strips", ".trust-text, .trust-strip > .btn"), [], layout.label);
      await page.close();
    }
  } finally {
    delete rt.handlers.TrustWarnings;
  }
});

test("the text viewer names its file once, draws its folder choice like the page's fields, and keeps its notices off its edge", async () => {
  for (const layout of LAYOUTS) {
    const page = await open(layout);
    const text = Array.from({ length: 80 }, (_, i) => `Строка ${i + 1} длинной заметки.`).join("\n");
    await page.setInputFiles(".attach-input", { name: "заметка.txt", mimeType: "text/plain", buffer: Buffer.from(text) });
    await page.locator(".attach-chip .ac-open").click();
    const viewer = page.locator(".text-viewer");
    await viewer.waitFor();
    const said = (await viewer.innerText()).split("заметка.txt").length - 1;
    assert.equal(said, 1, `${layout.label}: the file's name is shown ${said} times`);
    // The folder choice is one of the page's fields, not the system's bare control.
    const look = await page.evaluate(() => {
      const sel = document.querySelector(".text-viewer .tv-dir");
      const probe = document.createElement("div");
      probe.style.background = "var(--bg2)";
      probe.style.border = "1px solid var(--border2)";
      document.body.append(probe);
      const want = getComputedStyle(probe);
      const got = getComputedStyle(sel);
      const out = { bg: got.backgroundColor === want.backgroundColor, border: got.borderTopColor === want.borderTopColor, radius: got.borderTopLeftRadius !== "0px" };
      probe.remove();
      return out;
    });
    assert.deepEqual(look, { bg: true, border: true, radius: true }, layout.label);
    await viewer.locator(".tv-docx").click();
    const note = page.locator(".toast.ok", { hasText: "Сохранено" });
    await note.waitFor();
    await page.waitForTimeout(100);
    await shot(page, "viewer-toast", layout);
    const [t, d] = await Promise.all([page.locator(".toasts").boundingBox(), viewer.boundingBox()]);
    const apart = t.x >= d.x + d.width || t.x + t.width <= d.x || t.y >= d.y + d.height || t.y + t.height <= d.y;
    const inside = t.x >= d.x && t.x + t.width <= d.x + d.width && t.y >= d.y && t.y + t.height <= d.y + d.height;
    assert.ok(apart || inside, `${layout.label}: the notice ${JSON.stringify(t)} lies across the viewer's edge ${JSON.stringify(d)}`);
    await page.close();
  }
});
