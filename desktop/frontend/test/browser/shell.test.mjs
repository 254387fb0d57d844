// Onboarding, tabs, error capture and the help panel against a fake program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

let rt, ctx;

before(async () => {
  rt = await startFakeRuntime({ handlers: defaultHandlers({ UpdateConfig: null }) });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open(window = "main", { clock = false, init, onboarded = true } = {}) {
  const page = await newPage(ctx);
  if (onboarded) await page.addInitScript(() => localStorage.getItem("quorel-onboarded") || localStorage.setItem("quorel-onboarded", "1"));
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.goto(rt.url(window));
  await page.waitForSelector("body.ready");
  return page;
}

test("onboarding: first start, skip, and the hand-over on the next start", async () => {
  const page = await open("welcome", { onboarded: false });
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector(".ob-card");
  await page.screenshot({ path: join(artifactsDir(), "welcome.png") });
  const before = rt.callsOf("EnterMain").length;
  await page.getByRole("button", { name: "Пропустить" }).click();
  await rt.waitCall("EnterMain", before + 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel-onboarded")), "1");
  await page.reload();
  await rt.waitCall("EnterMain", before + 2);
  assert.equal(await page.locator(".ob-card").count(), 0);
  await page.close();
});

test("onboarding: the main window never calls EnterMain; no key brings back the card and the key strip", async () => {
  rt.on("Config", { has_api_key: false }).on("Providers", [{ name: "deepseek" }]);
  const page = await open("main");
  await page.evaluate(() => localStorage.setItem("quorel-onboarded", "1"));
  const before = rt.callsOf("EnterMain").length;
  await page.reload();
  await page.waitForSelector(".ob-card .ob-need:not([hidden])");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#key-strip:not([hidden])");
  await page.locator("#key-strip button").click();
  await page.waitForSelector(".ob-form:not([hidden])");
  // OpenAI with the address and the model cleared sends only the key.
  await page.locator(".seg button[data-preset=openai]").click();
  assert.equal(await page.locator("[name=base]").inputValue(), "https://api.openai.com/v1");
  await page.locator("[name=base]").fill("");
  await page.locator("[name=model]").fill("");
  // An empty key is asked for; the request goes as soon as a key is typed.
  await page.getByRole("button", { name: "Сохранить и начать" }).click();
  await page.locator(".ob-form-msg", { hasText: "Введите ключ." }).waitFor();
  await page.locator("[name=key]").fill("  sk-test  ");
  assert.equal(await page.locator(".ob-form-msg").innerText(), "", "the request for a key stays under a filled field");
  await page.getByRole("button", { name: "Сохранить и начать" }).click();
  const call = await rt.waitCall("UpdateConfig");
  assert.deepEqual(call.args, [{ openai_api_key: "sk-test" }]);
  await page.waitForSelector("#key-strip[hidden]", { state: "attached" });
  assert.equal(rt.callsOf("EnterMain").length, before);
  rt.on("Config", { has_api_key: true });
  await page.close();
});

test("the key strip follows later checks: a turn that answered clears it, a provider without a key brings it back", async () => {
  rt.on("Config", { has_api_key: false }).on("Providers", { active: "deepseek", providers: [{ name: "deepseek" }, { name: "openai" }] });
  const page = await open("main");
  await page.waitForSelector(".ob-card .ob-need:not([hidden])");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#key-strip:not([hidden])");
  // The card closed by Escape is gone before the switch is judged below.
  await page.waitForSelector(".ob-card", { state: "detached" });
  await rt.waitConnected();
  // A key from the environment that the first check did not see answers a turn.
  rt.chat({ type: "done", session_id: "s1", content: "Ответ модели." });
  await page.waitForSelector("#key-strip[hidden]", { state: "attached" });
  // A switch to a provider that has no key.
  const updates = rt.callsOf("UpdateConfig").length;
  await page.locator(".sb-provider").selectOption("openai");
  await rt.waitCall("UpdateConfig", updates + 1);
  await page.waitForSelector("#key-strip:not([hidden])");
  assert.equal(await page.locator(".ob-card").count(), 0, "the switch shows the strip, not the card");
  rt.on("Config", { has_api_key: true }).on("Providers", [{ name: "deepseek" }]);
  await page.close();
});

test("tabs: disabled, badges, re-registration and the team-chat plugin", async () => {
  const page = await open("main");
  await page.evaluate(() => localStorage.removeItem("quorel.tabs.disabled"));
  await page.reload();
  await page.waitForSelector("body.ready");
  const r = await page.evaluate(async () => {
    const tabs = window.quorel.tabs;
    const out = {};
    out.editorAtFirstStart = tabs.isEnabled("editor");
    out.activateDisabled = tabs.activate("editor");
    out.current = tabs.currentId();
    out.chatDisable = tabs.setEnabled("chat", false);
    tabs.activate("viewer");
    out.viewerHost = !!document.getElementById("plugin-viewer") && document.getElementById("chat").hidden;
    tabs.setEnabled("viewer", false);
    out.afterDisable = tabs.currentId();
    out.stored = localStorage.getItem("quorel.tabs.disabled");
    tabs.register({ id: "x y", label: "Первый", order: 50 });
    tabs.register({ id: "x y", label: "Второй", order: 50 });
    out.buttons = [...document.querySelectorAll('[data-tab="x y"]')].map((b) => b.textContent);
    tabs.setBadge("teamchat", 150);
    const tc = document.querySelector('[data-tab="teamchat"]');
    out.badge = tc?.querySelector(".badge").textContent;
    out.badgeLabel = tc?.getAttribute("aria-label");
    tabs.setBadge("teamchat", 0);
    out.badgeGone = tc?.querySelector(".badge").hidden;
    out.plainLabel = tc?.getAttribute("aria-label");
    return out;
  });
  assert.deepEqual(r, {
    editorAtFirstStart: false,
    activateDisabled: false,
    current: "chat",
    chatDisable: false,
    viewerHost: true,
    afterDisable: "chat",
    stored: '["editor","viewer"]',
    buttons: ["Второй"],
    badge: "99+",
    badgeLabel: "Командный чат, 99+ непрочитанных",
    badgeGone: true,
    plainLabel: "Командный чат",
  });
  // A stored empty list wins over the first-start default; build warnings are
  // the trust strip's tooltip, as plain text.
  rt.on("TrustWarnings", ["<b>сборка</b> без подписи"]);
  await page.evaluate(() => localStorage.setItem("quorel.tabs.disabled", "[]"));
  await page.reload();
  await page.waitForSelector("body.ready");
  assert.equal(await page.evaluate(() => window.quorel.tabs.isEnabled("editor")), true);
  await page.waitForSelector(".trust-strip");
  assert.equal(await page.locator(".trust-strip").getAttribute("title"), "<b>сборка</b> без подписи");
  assert.equal(await page.locator(".trust-strip b").count(), 0);
  rt.on("TrustWarnings", []);

  // Without the team-chat plugin its tab goes away.
  rt.on("PluginsList", []);
  await page.reload();
  await page.waitForSelector("body.ready");
  await page.waitForFunction(() => !document.querySelector('[data-tab="teamchat"]'));
  rt.on("PluginsList", [{ id: "team-chat" }]);
  await page.close();
});

test("the team-chat and editor code loads on the first show of its tab, not at start", async () => {
  const page = await newPage(ctx);
  await page.addInitScript(() => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel.tabs.disabled", "[]");
  });
  const scripts = [];
  page.on("request", (r) => {
    if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
  });
  await page.goto(rt.url("main"));
  await page.waitForSelector('body.ready .tabstrip button[data-tab="teamchat"]');
  await page.waitForLoadState("networkidle");
  const atStart = [...scripts];
  const loadedBy = async (tab, shown) => {
    const before = scripts.length;
    await page.locator(`.tabstrip button[data-tab="${tab}"]`).click();
    await page.waitForSelector(shown);
    return scripts.slice(before).filter((path) => !atStart.includes(path));
  };
  const teamchat = await loadedBy("teamchat", "#plugin-teamchat .tc-view");
  assert.ok(teamchat.length > 0, `the team-chat tab loaded no code of its own; at start: ${atStart.join(" ")}`);
  const editor = await loadedBy("editor", "#plugin-editor.ed-ready .ProseMirror");
  assert.ok(editor.length > 0, `the editor tab loaded no code of its own; at start: ${atStart.join(" ")}`);
  // Shown again, each tab works from the code it has.
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector("#plugin-teamchat:not([hidden]) .tc-view");
  await page.close();
});

test("the settings, help and contacts code loads when first opened, not at start", async () => {
  const plugins = rt.handlers.PluginsList;
  rt.on("PluginsList", [{ id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5 }, view: { mount: "ContactsView" } }]);
  try {
    const page = await newPage(ctx);
    await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
    const scripts = [];
    page.on("request", (r) => {
      if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
    });
    await page.goto(rt.url("main"));
    await page.waitForSelector('body.ready .tabstrip button[data-tab="mailing.registry"]');
    await page.waitForLoadState("networkidle");
    const atStart = [...scripts];
    const loadedBy = async (open, shown) => {
      const before = scripts.length;
      await open();
      await page.waitForSelector(shown);
      return scripts.slice(before).filter((path) => !atStart.includes(path));
    };
    const settings = await loadedBy(() => page.getByRole("button", { name: "Настройки" }).click(), ".settings-panel");
    assert.ok(settings.length > 0, `the settings loaded no code of their own; at start: ${atStart.join(" ")}`);
    await page.keyboard.press("Escape");
    const help = await loadedBy(() => page.getByRole("button", { name: "Справка" }).click(), ".help-panel");
    assert.ok(help.length > 0, `the help loaded no code of its own; at start: ${atStart.join(" ")}`);
    await page.keyboard.press("Escape");
    const contacts = await loadedBy(() => page.locator('.tabstrip button[data-tab="mailing.registry"]').click(), ".contacts-view .ct-body");
    assert.ok(contacts.length > 0, `the contacts tab loaded no code of its own; at start: ${atStart.join(" ")}`);
    // The contacts view starts once: shown again, it keeps its one page.
    await page.locator('.tabstrip button[data-tab="chat"]').click();
    await page.locator('.tabstrip button[data-tab="mailing.registry"]').click();
    await page.waitForSelector("#plugin-mailing-registry:not([hidden]) .contacts-view");
    assert.equal(await page.locator(".contacts-view").count(), 1);
    await page.close();
  } finally {
    rt.on("PluginsList", plugins);
  }
});

test("plugins: manifests reach built-in views only and their script and style sheet never load", async () => {
  const view = (mount) => ({ id: "v", entry: "/plugins/evil.js", css: "/plugins/evil.css", mount });
  rt.on("PluginsList", [
    { id: "p.one", name: "Один", tab: { label: "Один", position: 3 }, view: view("constructor") },
    { id: "p.two", name: "Два", tab: { label: "Два", position: 3 }, view: view("toString") },
    { id: "p.three", name: "Три", tab: { label: "Три", position: 3 }, view: view("__proto__") },
    { id: "team-chat", name: "Командный чат" },
  ]);
  const page = await newPage(ctx);
  const requests = [];
  const errors = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  try {
    await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
    await page.goto(rt.url("main"));
    await page.waitForSelector("body.ready");
    await page.waitForSelector('[data-tab="p.three"]', { state: "attached" });
    const r = await page.evaluate(() => {
      const tabs = window.quorel.tabs;
      const ids = ["p.one", "p.two", "p.three"];
      const out = { order: [...document.querySelectorAll("[data-tab]")].map((b) => b.dataset.tab).filter((id) => ids.includes(id)) };
      for (const id of ids) tabs.activate(id);
      tabs.activate("chat");
      out.mounted = [...document.querySelectorAll(".view-host")].filter((h) => h.dataset.mounted === "1").map((h) => h.id);
      out.loaded = [...document.querySelectorAll("script[src], link[href]")].map((e) => e.src || e.href).filter((u) => u.includes("evil"));
      return out;
    });
    // Equal positions keep the order of the list.
    assert.deepEqual(r, { order: ["p.one", "p.two", "p.three"], mounted: [], loaded: [] });
    assert.deepEqual(requests.filter((u) => u.includes("evil")), []);
    assert.deepEqual(errors.filter((e) => e.includes("[tabs]")), []);
  } finally {
    rt.on("PluginsList", [{ id: "team-chat", name: "Командный чат" }]);
    await page.close();
  }
});

test("error capture: one entry per signature every 5 s, rejections, own file, earlier handler", async () => {
  const page = await open("main", {
    clock: true,
    init: () => {
      window.earlierCalls = 0;
      window.onerror = () => {
        window.earlierCalls++;
        return false;
      };
    },
  });
  const entries = () => rt.callsOf("DiagPush").map((c) => c.args[0]).filter((e) => e && String(e.code).startsWith("js_"));
  // Exceptions of event listeners are reported to onerror like uncaught ones.
  const throwIn = (msg, stack) =>
    page.evaluate(([msg, stack]) => {
      const t = new EventTarget();
      t.addEventListener("x", () => {
        const err = new Error(msg);
        if (stack) err.stack = stack;
        throw err;
      });
      t.dispatchEvent(new Event("x"));
    }, [msg, stack]);
  const settle = () => page.waitForTimeout(300);
  const base = entries().length;
  for (let i = 0; i < 10; i++) {
    await throwIn("boom");
    await page.clock.runFor(100);
  }
  await settle();
  assert.equal(entries().length - base, 1);
  assert.equal(await page.evaluate(() => window.earlierCalls), 10);
  const e = entries().at(-1);
  assert.equal(e.code, "js_uncaught");
  assert.equal(e.type, "js_uncaught");
  assert.equal(e.message, "boom");
  assert.match(e.meta.stack, /boom/);
  await page.clock.runFor(5000);
  await throwIn("boom");
  await settle();
  assert.equal(entries().length - base, 2);

  await page.evaluate(() => { Promise.reject("x"); });
  await page.waitForTimeout(300);
  const rej = entries().at(-1);
  assert.equal(rej.code, "js_unhandledrejection");
  assert.equal(rej.message, "x");
  assert.equal(rej.meta.reasonType, "string");
  assert.equal(rej.meta.source, "frontend");

  const n = entries().length;
  await throwIn("own", "Error: own\n    at report (http://127.0.0.1/diag-capture.js:1:1)");
  await settle();
  assert.equal(entries().length, n);
  await page.close();
});

test("help covers every tab: ten features, eight examples, six questions; documents, mail, contacts, team chat and the editor tab are found", async () => {
  rt.on("PluginsList", [
    { id: "team-chat", name: "Командный чат" },
    { id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5 }, view: { mount: "ContactsView" } },
  ]);
  const page = await open("main");
  try {
    await page.waitForSelector('[data-tab="mailing.registry"]');
    // The tabs a user can switch on or off are listed in the settings, the editor among them.
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.waitForSelector(".settings-panel");
    const tabLabels = await page.locator(".settings-panel .set-group").filter({ has: page.locator("input.switch") }).last().locator(".set-row span").allTextContents();
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-panel", { state: "detached" });
    assert.ok(tabLabels.includes("Редактор") && tabLabels.includes("Контакты"), tabLabels.join(", "));

    await page.getByRole("button", { name: "Справка" }).click();
    await page.waitForSelector(".help-panel");
    const counts = {};
    for (const tab of ["features", "examples", "faq"]) {
      await page.locator(`.help-tabs button[data-tab=${tab}]`).click();
      counts[tab] = await page.locator(".help-content .help-card, .help-content .help-example").count();
    }
    assert.deepEqual(counts, { features: 10, examples: 8, faq: 6 });

    const found = async (q) => {
      await page.locator(".help-search").fill(q);
      return page.locator(".help-section").evaluateAll((els) => els.map((s) => s.dataset.section));
    };
    for (const q of ["Ассистент", "Модули", ...tabLabels, "почта", "документ", "PDF", "Word", "распознать скан"]) assert.notDeepEqual(await found(q), [], q);
    assert.deepEqual(await found("документ"), ["about", "features", "examples", "faq"]);
    // How to switch the hidden editor tab on is told in words a user would search for.
    await found("включить редактор");
    await page.locator(".help-section .help-card-head").first().click();
    assert.match(await page.locator(".help-section .help-card-body").first().textContent(), /Настройк[а-я]* → Вкладки/);
  } finally {
    rt.on("PluginsList", [{ id: "team-chat", name: "Командный чат" }]);
    await page.close();
  }
});

test("help panel: search, tabs, examples into the composer, toggle", async () => {
  const page = await open("main");
  const book = page.getByRole("button", { name: "Справка" });
  await book.click();
  await page.waitForSelector(".help-panel");
  // Other forms of the word are found too: "настройкам" finds "настройки", "настройках".
  await page.locator(".help-search").fill("настройкам");
  const sections = await page.locator(".help-section").evaluateAll((els) => els.map((s) => [s.dataset.section, s.querySelectorAll(".help-card").length]));
  assert.deepEqual(sections, [["features", 5], ["faq", 2]]);
  await page.locator(".help-search").fill("абракадабра");
  assert.equal(await page.locator(".help-none").textContent(), "По запросу «абракадабра» ничего не найдено.");
  await page.locator(".help-tabs button[data-tab=features]").click();
  assert.equal(await page.locator(".help-search").inputValue(), "");
  assert.equal(await page.locator(".help-content .help-card").count(), 10);
  await page.screenshot({ path: join(artifactsDir(), "help.png") });
  await page.locator(".help-tabs button[data-tab=examples]").click();
  await page.locator(".help-example button").first().click();
  await page.waitForSelector(".help-root", { state: "detached" });
  assert.match(await page.locator("#composer-input").inputValue(), /служебную записку/);
  await book.click();
  await page.waitForSelector(".help-panel");
  await book.click();
  await page.waitForSelector(".help-root", { state: "detached" });
  await page.close();
});
