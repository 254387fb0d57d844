// The page's transport against a fake desktop program: the fetch shim, the
// data layer's errors and the chat stream handle.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, openMain } from "../support/browser.mjs";

let rt, ctx, page;

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      PatchSession: (id, patch) => ({ id, ...patch }),
      TeamChatDraftApprove: (id) => ({ approved: id }),
      ListSessions: (q) => [{ id: "a1", name: q && q.archived === "1" ? "archived" : "live" }],
      DeleteSession: () => {
        throw new Error("session not found");
      },
      TeamChatJoin: () => {
        throw Object.assign(new Error("срок приглашения истёк 05.03.2026 14:07 — попросите новое"), { status: 400 });
      },
      RegistryUpdate: (code, body) => ({ code, body }),
    }),
  });
  ctx = await launch();
  page = await openMain(ctx, rt);
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

const shim = (url, init) =>
  page.evaluate(async ([url, init]) => {
    const r = await fetch(url, init);
    return { status: r.status, body: await r.json() };
  }, [url, init]);

test("the launch token leaves the address bar", async () => {
  assert.equal(new URL(page.url()).hash, "");
});

test("the fetch shim maps /api requests onto bound operations", async () => {
  const cases = [
    {
      name: "PATCH with a JSON body",
      url: "/api/sessions/abc",
      init: { method: "PATCH", body: JSON.stringify({ name: "Отчёт" }) },
      op: "PatchSession",
      args: ["abc", { name: "Отчёт" }],
      status: 200,
    },
    { name: "POST with a query template and no body", url: "/api/teamchat/drafts/approve?id=7", init: { method: "POST" }, op: "TeamChatDraftApprove", args: ["7"], status: 200 },
    { name: "GET with leftover query", url: "/api/sessions?archived=1", init: {}, op: "ListSessions", args: [{ archived: "1" }], status: 200 },
    { name: "GET without query has no request object", url: "/api/plugins", init: {}, op: "PluginsList", args: [], status: 200 },
    { name: "encoded path segment", url: "/api/registry/A%2FB%20C", init: { method: "PATCH", body: "{}" }, op: "RegistryUpdate", args: ["A/B C", {}], status: 200 },
    { name: "operation error becomes 500", url: "/api/sessions/zz", init: { method: "DELETE" }, op: "DeleteSession", args: ["zz"], status: 500, error: "session not found" },
    {
      name: "an operation's refusal keeps its status",
      url: "/api/teamchat/join",
      init: { method: "POST", body: JSON.stringify({ code: "x" }) },
      op: "TeamChatJoin",
      args: [{ code: "x" }],
      status: 400,
      error: "срок приглашения истёк 05.03.2026 14:07 — попросите новое",
    },
  ];
  for (const c of cases) {
    const before = rt.calls.length;
    const r = await shim(c.url, c.init);
    assert.equal(r.status, c.status, c.name);
    const call = rt.calls.slice(before).find((x) => x.op === c.op);
    assert.ok(call, c.name + ": no call of " + c.op);
    assert.deepEqual(call.args, c.args, c.name);
    if (c.error) assert.equal(r.body.error, c.error, c.name);
  }
});

test("the window guard's probe comes as an event and is answered with the page's visibility", async () => {
  await rt.waitConnected("main");
  const before = rt.callsOf("ReportPageVisibility").length;
  rt.emit("vis-probe", { label: "main" });
  const first = await rt.waitCall("ReportPageVisibility", before + 1);
  assert.deepEqual(first.args, ["visible", "main"]);
  // Not a window's label: dropped. A change of visibility is told unasked.
  rt.emit("vis-probe", { label: "main');alert(1)//" });
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  const second = await rt.waitCall("ReportPageVisibility", before + 2);
  assert.deepEqual(second.args, ["visible", "main"]);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(rt.callsOf("ReportPageVisibility").length, before + 2);
});

test("a long text in a result comes as the call's body and reads back whole", async () => {
  const piece = '<p class="x">Текст \u2028 и \\ ещё 😀</p>\n';
  rt.on("DocxToHTML", () => ({ html: piece.repeat(40000), pages: 2 }));
  const got = await page.evaluate(async () => {
    const r = await window.quorelData.call("docx.toHtml", {});
    return { size: r.html.length, head: r.html.slice(0, 60), tail: r.html.slice(-60), pages: r.pages };
  });
  const want = piece.repeat(40000);
  assert.deepEqual(got, { size: want.length, head: want.slice(0, 60), tail: want.slice(-60), pages: 2 });
  assert.equal(rt.callsOf("DocxToHTML").at(-1).form, "text");
});

test("the rest of a result travels in the body whatever its size: a long text's tables and bytes' rows of several MB", async () => {
  // A 600-page document: 1.5 MB of text beside 6 MB of tables; a file's piece beside 4 MB of rows.
  const row = (i) => ({ n: i, cells: ["Ячейка " + i, "\"кавычки\" и \\", "\u2028 😀 <&>"] });
  const tables = Array.from({ length: 60000 }, (_, i) => row(i));
  const rows = Array.from({ length: 40000 }, (_, i) => row(i));
  const text = "Страница текста \u2028 и ещё 😀\n".repeat(50000);
  const bytes = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7 + (i >> 8)) & 255));
  rt.on("PDFExtract", () => ({ text, tables, pages: 600 }));
  rt.on("TeamChatFileReadBytes", () => ({ data: bytes, read: bytes.length, eof: true, rows }));
  const got = await page.evaluate(async () => {
    const digest = async (v) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", typeof v === "string" ? new TextEncoder().encode(v) : v))].map((b) => b.toString(16).padStart(2, "0")).join("");
    const pdf = await window.quorelData.call("pdf.extract", {});
    const piece = await window.quorelData.call("teamchat.filesReadBytes", {});
    return {
      pdf: { text: await digest(pdf.text), tables: await digest(JSON.stringify(pdf.tables)), pages: pdf.pages },
      piece: { data: piece.data instanceof Uint8Array ? await digest(piece.data) : typeof piece.data, read: piece.read, eof: piece.eof, rows: await digest(JSON.stringify(piece.rows)) },
    };
  });
  const { createHash } = await import("node:crypto");
  const digest = (v) => createHash("sha256").update(v).digest("hex");
  assert.deepEqual(got, {
    pdf: { text: digest(text), tables: digest(JSON.stringify(tables)), pages: 600 },
    piece: { data: digest(bytes), read: bytes.length, eof: true, rows: digest(JSON.stringify(rows)) },
  });
  assert.equal(rt.callsOf("PDFExtract").at(-1).form, "text");
});

test("an /api address with no route answers 500 without a call", async () => {
  const before = rt.calls.length;
  const r = await shim("/api/nothing/here", {});
  assert.equal(r.status, 500);
  assert.equal(r.body.error, "нет маршрута для GET /api/nothing/here");
  const wrongMethod = await shim("/api/plugins", { method: "PUT", body: "{}" });
  assert.equal(wrongMethod.body.error, "нет маршрута для PUT /api/plugins");
  // The page's own timers may call in the meantime: none of these requests did.
  assert.deepEqual(rt.calls.slice(before).filter((c) => c.op === "PluginsList"), []);
});

test("routes without a bound operation and non-JSON bodies", async () => {
  const health = await shim("/api/health", {});
  assert.equal(health.status, 500);
  assert.equal(health.body.error, "health.get: нет транспорта для режима desktop");
  // A body that is not JSON goes to the page's own fetch, which reaches the static server (404).
  const status = await page.evaluate(async () => (await fetch("/api/diag", { method: "POST", body: "not json" })).status);
  assert.equal(status, 404);
});

test("the data layer rejects an unknown operation with the program's error", async () => {
  const msg = await page.evaluate(() => window.quorelData.call("vision.test", {}).then(() => "ok", (e) => e.message));
  assert.equal(msg, "unknown operation ProbeVision");
});

test("a bridge call without the token is refused by the program", async () => {
  const status = await page.evaluate(async () => (await fetch("/__quorel/call/Config", { method: "POST", body: "[]" })).status);
  assert.equal(status, 403);
});

test("the chat stream handle: one terminal frame per send, requests by type", async () => {
  let release;
  const blocked = new Promise((r) => (release = r));
  rt.on("ChatStream", async (sid) => {
    if (sid === "fail") throw new Error("агент не собран");
    if (sid === "slow") {
      await blocked;
      throw new Error("late failure");
    }
    return null;
  });
  for (const op of ["Steer", "SkipStep", "KillSession", "ResolvePermission", "ResolveQuestion", "ResumeTurn"]) rt.on(op, null);

  const p = await newPage(ctx);
  await p.clock.install();
  await p.goto(rt.url("main"));
  await p.waitForSelector("body.ready");
  await p.evaluate(async () => {
    window.frames_ = [];
    const h = window.quorelData.openChatStream();
    h.onmessage = (f) => window.frames_.push(f);
    await new Promise((r) => (h.onopen = r));
    window.h_ = h;
  });
  const frames = () => p.evaluate(() => window.frames_.filter((f) => f.synthetic || f.type === "delta"));

  // A call that fails before any event: exactly one synthetic error with the error's text.
  await p.evaluate(() => window.h_.send("chat", { session_id: "fail", message: "hi" }));
  assert.deepEqual(await frames(), [{ type: "error", session_id: "fail", error: "агент не собран", synthetic: true }]);
  await p.clock.runFor(130_000);
  assert.equal((await frames()).length, 1, "the watchdog of a settled send stays quiet");

  // Silence: the watchdog speaks once after 120 s; the late failure adds nothing.
  await p.evaluate(() => { window.frames_ = []; void window.h_.send("chat", { session_id: "slow", message: "hi", files: [] }); });
  await rt.waitCall("ChatStream", 2);
  assert.deepEqual(rt.callsOf("ChatStream")[1].args, ["slow", "hi", "", "", "", null]);
  await p.clock.runFor(119_000);
  assert.equal((await frames()).length, 0);
  await p.clock.runFor(1_500);
  assert.deepEqual(await frames(), [{ type: "error", session_id: "slow", error: "нет ответа от модели (молчание 120с)", synthetic: true }]);
  release();
  await p.waitForTimeout(200);
  assert.equal((await frames()).length, 1);

  // A frame of the session disarms the watchdog; frames of other sessions do not.
  await p.evaluate(() => { window.frames_ = []; void window.h_.send("chat", { session_id: "ok1", message: "x" }); });
  await rt.waitCall("ChatStream", 3);
  rt.chat({ type: "delta", session_id: "other", delta: "." });
  rt.chat({ type: "delta", session_id: "ok1", delta: "привет" });
  await p.waitForFunction(() => window.frames_.length >= 2);
  await p.clock.runFor(130_000);
  assert.deepEqual((await frames()).map((f) => f.type + ":" + f.session_id), ["delta:other", "delta:ok1"]);

  // The other request types reach their bound operations.
  await p.evaluate(async () => {
    const h = window.h_;
    await h.send("steer", { session_id: "s1", text: "короче" });
    await h.send("skip_step", { session_id: "s1", step_id: "call_1" });
    await h.send("stop", { session_id: "s1" });
    await h.send("perm_response", { id: "p1", approved: true, modified: true, text: "ls" });
    await h.send("question_response", { id: "q1", text: "да", declined: false });
    await h.send("resume", { session_id: "s1" });
  });
  assert.deepEqual(rt.callsOf("Steer").at(-1).args, ["s1", "короче"]);
  assert.deepEqual(rt.callsOf("SkipStep").at(-1).args, ["s1", "call_1", ""]);
  assert.deepEqual(rt.callsOf("KillSession").at(-1).args, ["s1"]);
  assert.deepEqual(rt.callsOf("ResolvePermission").at(-1).args, ["p1", true, true, "ls"]);
  assert.deepEqual(rt.callsOf("ResolveQuestion").at(-1).args, ["q1", "да", false]);
  assert.deepEqual(rt.callsOf("ResumeTurn").at(-1).args, ["s1"]);
  const err = await p.evaluate(() => window.h_.send("dance", {}).then(() => "", (e) => e.message));
  assert.match(err, /dance/);
  await p.close();
});

test("the compact chat beside a module window and its buttons through the shim", async () => {
  rt.on("ModulesWindow", null).on("ModulesWindowClose", null);
  rt.emit("chat-compact", { on: true, module: { id: "calc", title: "Калькулятор" } });
  await page.waitForSelector(".compact-bar");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("chat-compact")), true);
  assert.match(await page.locator(".compact-bar").innerText(), /Калькулятор/);
  await page.getByRole("button", { name: "Вернуть чат" }).click();
  assert.deepEqual((await rt.waitCall("ModulesWindow")).args, [{ id: "calc", sidecar: false }]);
  await page.getByRole("button", { name: "Закрыть окно модуля" }).click();
  assert.deepEqual((await rt.waitCall("ModulesWindowClose")).args, [{ id: "calc" }]);
  rt.emit("chat-compact", { on: false, module: { id: "calc" } });
  await page.waitForSelector(".compact-bar", { state: "detached" });
});

test("an update offer installs through the bound operation", async () => {
  rt.on("InstallUpdate", null);
  const offer = { latest: "1.2.0", current: "1.1.0", notes: "исправления", url: "http://127.0.0.1:1/u.deb", sha256: "cd".repeat(32) };
  rt.emit("update", offer);
  await page.waitForSelector(".update-window");
  await page.locator(".update-window .up-install").click();
  const call = await rt.waitCall("InstallUpdate");
  assert.deepEqual(call.args, [{ latest: "1.2.0", url: offer.url, sha256: offer.sha256, notes: "исправления" }]);
  rt.emit("update", { status: "progress", stage: "download", pct: 40 });
  await page.waitForFunction(() => document.querySelector(".up-fill").style.width === "40%");
});
