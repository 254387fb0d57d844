// The status bar against a fake program: provider, model and mode of the
// session, the model that answered, the spend and the budget.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

let rt, ctx, active;

before(async () => {
  active = "deepseek";
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      Providers: () => ({ active, providers: [{ name: "deepseek" }, { name: "openai" }, { name: "mistral" }] }),
      Models: () =>
        active === "deepseek"
          ? { provider: "deepseek", default_model: "deepseek-chat", models: [{ id: "deepseek-chat", name: "DeepSeek Chat" }, { id: "deepseek-reasoner", name: "Reasoner", vision: false }] }
          : { provider: "openai", default_model: "gpt-4o", models: [{ id: "gpt-4o", name: "GPT-4o", vision: true }] },
      UpdateConfig: (req) => {
        if (req.provider === "mistral") throw new Error("провайдер mistral не настроен");
        if (req.provider) active = req.provider;
        return null;
      },
      ListSessions: [{ id: "s-1", name: "Одна" }],
      GetSession: (id) => ({ id, name: "Одна", parent_id: "s-0", mode: "plan", model: "auto:fast", model_actual: "qwen-max", provider_actual: "deepseek", messages: [{ role: "user", content: "я".repeat(360_001) }] }),
      PatchSession: null,
      Budget: { enabled: true, spent: 8.5, limit: 10, pct: 85, over: false },
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

const open = () => openMain(ctx, rt, { connected: true });

test("the session's mode and model, the aggregator's pick, switching provider, model and mode", async () => {
  const page = await open();
  await page.waitForFunction(() => document.querySelector(".sb-mode")?.value === "plan");
  assert.equal(await page.locator(".sb-model").inputValue(), "auto:fast");
  await page.waitForSelector(".sb-actual:not([hidden])");
  assert.equal(await page.locator(".sb-actual").textContent(), "→ qwen-max");
  assert.match(await page.locator(".sb-actual").getAttribute("title"), /агрегатор/);
  assert.deepEqual(await page.locator(".sb-provider option").allTextContents(), ["DeepSeek", "OpenAI", "Mistral"]);
  // 720,002 bytes of text: past the 180,000-token context, a forked session.
  assert.equal(await page.locator(".sb-gauge-text").textContent(), "100%");
  assert.match(await page.locator(".sb-gauge").getAttribute("class"), /danger/);
  assert.equal(await page.locator(".compact-banner").isVisible(), true);
  assert.equal(await page.locator(".fork-banner").textContent(), "Ответвление от другой сессии");

  await page.locator(".sb-model").selectOption("deepseek-reasoner");
  const patch = await rt.waitCall("PatchSession");
  assert.deepEqual(patch.args, ["s-1", { model: "deepseek-reasoner" }]);
  assert.equal(await page.locator(".sb-actual").isHidden(), true, "the actual model is cleared with a new choice");

  await page.locator(".sb-mode").selectOption("bypass");
  const p2 = await rt.waitCall("PatchSession", 2);
  assert.deepEqual(p2.args, ["s-1", { mode: "bypass" }]);
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel-mode")), "bypass");
  assert.equal(await page.locator(".input-area").getAttribute("data-mode"), "bypass");

  const models = rt.callsOf("Models").length;
  await page.locator(".sb-provider").selectOption("openai");
  assert.deepEqual((await rt.waitCall("UpdateConfig")).args, [{ provider: "openai" }]);
  await rt.waitCall("Models", models + 1);
  await page.waitForFunction(() => [...document.querySelectorAll(".sb-model option")].some((o) => o.value === "gpt-4o"));

  await page.locator(".sb-provider").selectOption("mistral");
  await page.getByText("провайдер mistral не настроен").waitFor();
  await page.waitForFunction(() => document.querySelector(".sb-provider").value === "openai");
  await page.close();
});

test("spend of the session from its stats and the budget bar near the cap", async () => {
  const page = await open();
  await page.waitForSelector(".sb-budget.warn:not([hidden])");
  assert.equal(await page.locator(".sb-budget-text").textContent(), "$8.50 / $10.00");
  assert.match(await page.locator(".sb-budget").getAttribute("title"), /близко к дневному потолку/);
  assert.equal(await page.locator(".sb-usage").isHidden(), true);
  await page.waitForFunction(() => document.querySelector(".sb-mode")?.value === "plan");
  rt.chat({ type: "session_stats", session_id: "s-other", usage: { total_tokens: 99 }, cost: { total_cost: 1 } });
  rt.chat({ type: "session_stats", session_id: "s-1", usage: { total_tokens: 12345 }, cost: { total_cost: 0.004 }, limits: { token_limit: 15000 } });
  await page.waitForSelector(".sb-usage:not([hidden])");
  assert.equal(await page.locator(".sb-usage").textContent(), "12 345 из 15 000 токенов · $0.0040");
  assert.match(await page.locator(".sb-usage").getAttribute("class"), /near/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a fresh start with no session shows an empty context gauge with its figure", async () => {
  rt.on("ListSessions", []);
  try {
    const page = await open();
    await page.waitForSelector(".sb-provider option", { state: "attached" });
    const g = await page.evaluate(() => ({
      text: document.querySelector(".sb-gauge-text")?.textContent,
      fill: document.querySelector(".sb-gauge-fill").getBoundingClientRect().width,
      bar: document.querySelector(".sb-gauge-bar").getBoundingClientRect().width,
    }));
    assert.deepEqual({ text: g.text, fill: g.fill }, { text: "0%", fill: 0 });
    assert.ok(g.bar > 0);
    await page.close();
  } finally {
    rt.on("ListSessions", [{ id: "s-1", name: "Одна" }]);
  }
});
