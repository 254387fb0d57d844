import { test } from "node:test";
import assert from "node:assert/strict";
import { sameModel, showActual, formatCost, usageView, budgetView, wordError, classifyError, providerLabel } from "../../src/ui/status-format";
import { ago, metaLine, preview, deleteOutcome, estimateTokens, gauge } from "../../src/ui/session-format";

test("model identity ignores case, punctuation and dated suffixes", () => {
  assert.ok(sameModel("gpt-4o", "gpt-4o-2024-08-06"));
  assert.ok(sameModel("GPT 4o", "gpt-4o"));
  assert.ok(!sameModel("gpt-4o", "claude-3"));
  assert.ok(showActual("auto:fast", "deepseek-chat", "", "deepseek"), "an aggregator pick is always named");
  assert.ok(!showActual("gpt-4o", "gpt-4o-2024-08-06", "OpenAI", "openai"));
  assert.ok(showActual("gpt-4o", "", "anthropic", "openai"), "another provider answered");
  assert.equal(providerLabel("anthropic"), "Claude (Anthropic)");
  assert.equal(providerLabel("mistral"), "Mistral");
});

test("costs and the session's spend against its limits", () => {
  assert.equal(formatCost(0.004), "$0.0040");
  assert.equal(formatCost(0), "$0.00");
  assert.equal(formatCost(1.234), "$1.23");
  assert.equal(usageView({ tokens: 0, cost: 0, tokenLimit: 0, costLimit: 0 }), null);
  assert.deepEqual(usageView({ tokens: 12345, cost: 0.004, tokenLimit: 0, costLimit: 0 }), { text: "12 345 токенов · $0.0040", level: "" });
  assert.deepEqual(usageView({ tokens: 8000, cost: 0.5, tokenLimit: 10000, costLimit: 0 }), { text: "8 000 из 10 000 токенов · $0.50", level: "near" });
  assert.deepEqual(usageView({ tokens: 21, cost: 0.5, tokenLimit: 1001, costLimit: 0 }), { text: "21 из 1 001 токена · $0.50", level: "" });
  assert.deepEqual(usageView({ tokens: 22, cost: 0, tokenLimit: 0, costLimit: 0 }).text, "22 токена · $0.00");
  assert.deepEqual(usageView({ tokens: 100, cost: 2, tokenLimit: 0, costLimit: 2 }), { text: "100 токенов · $2.00 из $2.00", level: "over" });
});

test("budget bar: hidden, warning with the near-cap note, and overrun", () => {
  assert.equal(budgetView({ enabled: false }, 0).hidden, true);
  const near = budgetView({ enabled: true, spent: 8.5, limit: 10, pct: 85, over: false }, 1200);
  assert.equal(near.text, "$8.50 / $10.00");
  assert.equal(near.level, "warn");
  assert.match(near.tooltip, /Осталось \$1\.50/);
  assert.match(near.tooltip, /близко к дневному потолку/);
  assert.match(near.tooltip, /сессия 1 200 токенов/);
  const over = budgetView({ enabled: true, spent: 12, limit: 10, pct: 120, over: true, spend_cap: { enabled: true, spent: 40, limit: 30, over: true } }, 0);
  assert.equal(over.level, "danger");
  assert.equal(over.fill, 100);
  assert.match(over.tooltip, /^Бюджет превышен!/);
  assert.match(over.tooltip, /кумулятивно \$40\.00 \/ \$30\.00/);
  assert.match(over.tooltip, /потолок превышен!/);
  assert.doesNotMatch(over.tooltip, /близко/);
  // A limit under a cent is shown to the cent's fraction, never as "$0.00".
  assert.equal(budgetView({ enabled: true, spent: 0.00004, limit: 0.00003, pct: 133, over: true }, 0).text, "$0.000040 / $0.000030");
  assert.equal(budgetView({ enabled: true, spent: 0, limit: 0.005, pct: 0 }, 0).text, "$0.00 / $0.0050");
});

test("turn errors are worded by class with the technical line", () => {
  const cases: Array<[Parameters<typeof classifyError>[0], string]> = [
    [{ status: 401 }, "key"],
    [{ code: "no_api_key", error: "x" }, "key"],
    [{ error: "API key is missing" }, "key"],
    [{ error: "API-ключ не задан" }, "key"],
    [{ code: "stream_cut", error: "eof" }, "cut"],
    [{ error: "session budget exceeded: $1.00" }, "limit"],
    [{ status: 429, error: "slow down" }, "rate"],
    [{ error: "insufficient balance" }, "rate"],
    [{ status: 403, error: "nope" }, "auth"],
    [{ error: "connect ECONNREFUSED (connection refused)" }, "unreachable"],
    [{ status: 502, error: "upstream" }, "server"],
    [{ error: "something odd" }, "generic"],
  ];
  for (const [e, want] of cases) assert.equal(classifyError(e), want, JSON.stringify(e));
  for (const refused of ["POST http://127.0.0.1:11434/v1/chat/completions: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Connection refused", "Couldn't connect to server"]) {
    const r = wordError({ error: refused });
    assert.equal(r.kind, "unreachable", refused);
    assert.match(r.text, /^Служба модели недоступна.*Настройки → Провайдер и ключ/);
  }
  const w = wordError({ status: 429, error: "too   many\nrequests" });
  assert.equal(w.kind, "rate");
  assert.equal(w.detail, "too many requests");
  assert.doesNotMatch(w.text, />|Технические/);
  assert.equal(wordError({ error: "unknown" }).detail, "");
  const budget = wordError({ error: "Daily budget exceeded ($2.00 of $1.00) — stopping. Raise the daily budget in Settings or with QUOREL_DAILY_BUDGET." });
  assert.equal(budget.kind, "limit");
  assert.match(budget.text, /^Дневной бюджет исчерпан \(\$2\.00 из \$1\.00\)/);
  assert.doesNotMatch(budget.text, /Settings|Настройк/);
});

test("session rows: age words, meta line and preview", () => {
  const now = Date.parse("2026-12-14T12:00:00Z");
  const cases: Array<[number, string]> = [
    [5e3, "только что"], [21e3, "21 секунду назад"], [30e3, "30 секунд назад"], [42e3, "42 секунды назад"],
    [60e3, "1 минуту назад"], [5 * 60e3, "5 минут назад"], [11 * 60e3, "11 минут назад"], [22 * 60e3, "22 минуты назад"],
    [3600e3, "1 час назад"], [3 * 3600e3, "3 часа назад"], [12 * 3600e3, "12 часов назад"], [21 * 3600e3, "21 час назад"],
    [86400e3, "1 день назад"], [2 * 86400e3, "2 дня назад"], [5 * 86400e3, "5 дней назад"],
  ];
  for (const [d, want] of cases) assert.equal(ago(now - d, now), want);
  assert.match(ago(now - 30 * 86400e3, now), /^\d+ \S+/);
  const meta = metaLine({ id: "a", created_at: "2026-12-14T11:00:00Z", message_count: 3, parent_id: "p" }, now, "Родитель");
  assert.match(meta, /^созд\. \d\d\.12 \d\d:00 · правка 1 час назад · сообщ\. 3 · ветка от «Родитель»$/);
  assert.doesNotMatch(metaLine({ id: "a", created_at: "2026-12-14T11:00:00Z", message_count: 0 }, now), /сообщ/);
  assert.equal(preview("  a\n\n b  "), "«a b»");
  assert.equal(preview("я".repeat(61)), "«" + "я".repeat(60) + "…»");
  assert.equal(preview(""), "");
});

test("a deletion answer decides the undo offer", () => {
  assert.deepEqual(deleteOutcome({}), { kind: "neutral" });
  assert.deepEqual(deleteOutcome({ undo_window_seconds: 0 }), { kind: "gone" });
  assert.deepEqual(deleteOutcome({ undo_window_seconds: -3 }), { kind: "gone" });
  assert.deepEqual(deleteOutcome({ undo_window_seconds: 7.9 }), { kind: "undo", ms: 7000 });
});

test("context gauge: bytes over four or output tokens, capped at the limit", () => {
  assert.equal(estimateTokens([{ content: "абв" }]), 2, "six UTF-8 bytes");
  assert.equal(estimateTokens([{ content: "hi", usage: { output_tokens: 50 } }]), 50);
  assert.deepEqual(gauge(90_000), { pct: 50, level: "", compacting: false });
  assert.equal(gauge(160_000).level, "warn");
  assert.equal(gauge(175_000).level, "danger");
  assert.deepEqual(gauge(200_000), { pct: 100, level: "danger", compacting: true });
});
