// Benchmarks of the team-chat tab against a fake program, each figure next to
// a baseline measured in the same run.
//   node bench/teamchat-bench.mjs        (builds into a temporary folder first)
//   BENCH_ONLY=draw,unread               runs only these sections
//
// draw:   redrawing a timeline of 200 messages ("quorel-tc-draw"), and its first
//         full drawing when the room is opened (every row built), next to the
//         same 200 texts appended as plain elements and laid out, in the same page.
// unread: one unread refresh over 20 rooms that all have news
//         ("quorel-tc-unread", the quiet 400 ms before it not counted), next to
//         the same bound calls made one after another by the page.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";
import { startFakeRuntime, defaultHandlers } from "../test/support/fake-runtime.mjs";
import { launch, openMain } from "../test/support/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const dist = join(mkdtempSync(join(tmpdir(), "quorel-tc-bench-")), "dist");
execFileSync(process.execPath, [join(root, "build.mjs"), "--out", dist], { stdio: "inherit", cwd: root });
const only = process.env.BENCH_ONLY ? new Set(process.env.BENCH_ONLY.split(",")) : null;
const runs = (section) => !only || only.has(section);

const b64 = (s) => Buffer.from(s, "utf8").toString("base64");
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const max = (a) => Math.max(...a);
const f1 = (x) => x.toFixed(1);
const goal = (ms, limit) => (ms <= limit ? `met (≤ ${limit} ms)` : `NOT met (> ${limit} ms)`);

const members = [
  { user_id: "me", profile: "Я-сам" },
  { user_id: "bob", profile: "Боб" },
  { user_id: "eve", profile: "Ева" },
];
const words = "проверил модуль оплаты и нашёл три проблемы таймаут не ограничен ошибка теряется повтор есть тесты проходят".split(" ");
/** Message n of a room: texts of varied length, a mention now and then, authors taking turns in runs. */
function event(room, n, base) {
  const author = ["bob", "bob", "eve", "me", "eve"][n % 5];
  let text = `Сообщение ${n}: `;
  for (let i = 0; i < 4 + ((n * 7) % 30); i++) text += words[(n + i * 3) % words.length] + " ";
  if (n % 6 === 0) text = "@Боб " + text;
  return { id: `${room}-e${n}`, room_id: room, seq: n, kind: "text", author_user_id: author, body: b64(text.trim()), created_at: base + n * 30_000, status: "" };
}
function roomEvents(room, count) {
  const base = Date.now() - count * 30_000 - 60_000;
  return Array.from({ length: count }, (_, i) => event(room, i + 1, base));
}

const ctx = await launch();
const results = [];

if (runs("draw")) {
  // Two rooms of 200 messages: opening one after the other builds every row.
  const byRoom = new Map(["r1", "r2"].map((id) => [id, roomEvents(id, 200)]));
  const rt = await startFakeRuntime({
    dist,
    handlers: defaultHandlers({
      TeamChatMe: { user_id: "me", profile: "Я-сам", profile_set: true, read_receipts: true },
      TeamChatSettingsState: { read_receipts: true, profile: "Я-сам", profile_set: true, chat_transport: "auto" },
      TeamChatRooms: [
        { id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 200, policy: { assistant_read: "mentions_only" } },
        { id: "r2", name: "Другая", relay_url: "ws://127.0.0.1:1/ws", last_seq: 200, policy: { assistant_read: "mentions_only" } },
      ],
      TeamChatMembers: members,
      TeamChatMessages: (r) => byRoom.get(r.room_id) ?? [],
      TeamChatWatermarks: [],
      TeamChatPresence: [],
      TeamChatPath: { room_id: "r1", mode: "auto", path: "relay", peers: 0 },
      TeamChatDrafts: [],
      TeamChatRead: null,
      TeamChatTyping: null,
      TeamChatKeys: [],
    }),
  });
  const page = await openMain(ctx, rt, { connected: true });
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector(".tc-view");
  await page.locator(".rail button[aria-expanded]").first().click();
  await page.waitForSelector('.sidepanel .row[data-id="r1"]');
  await page.evaluate(() => document.querySelector('.sidepanel .row[data-id="r1"]').click());
  await page.waitForFunction(() => document.querySelectorAll(".tc-msg").length === 200, null, { timeout: 20000 });
  await page.waitForTimeout(500);
  // Each turn: the view redrawn from scratch (the "show deleted" switch forces
  // it), then the plain list of the texts the view shows, both laid out.
  const got = await page.evaluate(() => {
    const timeline = document.querySelector(".tc-timeline") ?? document.querySelector(".tc-msg").parentElement;
    const texts = [...timeline.querySelectorAll(".tc-msg .tc-text")].map((e) => e.textContent);
    const r = timeline.getBoundingClientRect();
    const plain = document.createElement("div");
    Object.assign(plain.style, { position: "fixed", left: r.left + "px", top: r.top + "px", width: r.width + "px", height: r.height + "px", overflow: "auto", background: "#fff", zIndex: "-1" });
    document.body.append(plain);
    const toggle = [...document.querySelectorAll(".tc-side label")].find((l) => l.textContent.includes("Показывать удалённые")).querySelector("input");
    const view = [];
    const wall = [];
    const base = [];
    for (let i = 0; i < 41; i++) {
      performance.clearMeasures("quorel-tc-draw");
      const t0 = performance.now();
      toggle.click();
      void timeline.lastElementChild.getBoundingClientRect();
      const t1 = performance.now();
      const m = performance.getEntriesByName("quorel-tc-draw");
      if (m.length !== 1) throw new Error("expected one redraw, got " + m.length);
      view.push(m[0].duration);
      wall.push(t1 - t0);
      const t2 = performance.now();
      plain.replaceChildren();
      for (const t of texts) {
        const d = document.createElement("div");
        d.textContent = t;
        plain.append(d);
      }
      plain.scrollTop = plain.scrollHeight;
      void plain.lastElementChild.getBoundingClientRect();
      base.push(performance.now() - t2);
    }
    plain.remove();
    return { view: view.slice(1), wall: wall.slice(1), base: base.slice(1), texts: texts.length, nodes: timeline.getElementsByTagName("*").length };
  });
  if (got.texts !== 200) throw new Error(`the view showed ${got.texts} texts, not 200`);
  results.push({
    bench: `redraw of a 200-message timeline (median of ${got.view.length})`,
    ms: `${f1(med(got.view))} (max ${f1(max(got.view))}; with the click ${f1(med(got.wall))})`,
    baseline: `plain list of the same 200 texts ${f1(med(got.base))} ms (max ${f1(max(got.base))}); view: ${got.nodes} elements`,
    ratio: (med(got.view) / med(got.base)).toFixed(1),
    goal: goal(med(got.view), 16),
  });
  // Opening the rooms in turn: the largest drawing after each click is the
  // full one (the others draw the empty room while the messages load).
  const opens = [];
  for (let i = 0; i < 21; i++) {
    const id = i % 2 ? "r1" : "r2";
    await page.evaluate(() => performance.clearMeasures("quorel-tc-draw"));
    await page.evaluate((id) => [...document.querySelectorAll(".sidepanel .row[data-id]")].find((r) => r.dataset.id === id).click(), id);
    await page.waitForFunction((id) => document.querySelectorAll(".tc-msg").length === 200 && document.querySelector(".tc-msg").dataset.id.startsWith(id + "-"), id, { timeout: 20000 });
    await page.waitForTimeout(150);
    if (i) opens.push(await page.evaluate(() => Math.max(...performance.getEntriesByName("quorel-tc-draw").map((e) => e.duration))));
    // Rows above the end are laid out only when seen: the room must still open at its end.
    const below = await page.evaluate(() => {
      const t = document.querySelector(".tc-timeline");
      return t.scrollHeight - t.scrollTop - t.clientHeight;
    });
    if (below > 2) throw new Error(`the room opened ${below} px above its end`);
  }
  results.push({
    bench: `first full drawing of a 200-message room when it opens (median of ${opens.length})`,
    ms: `${f1(med(opens))} (max ${f1(max(opens))})`,
    baseline: `plain list of the same 200 texts ${f1(med(got.base))} ms (max ${f1(max(got.base))})`,
    ratio: (med(opens) / med(got.base)).toFixed(1),
    goal: goal(med(opens), 16),
  });
  await page.close();
  await rt.close();
}

if (runs("unread")) {
  const ROOMS = 20;
  const rooms = Array.from({ length: ROOMS }, (_, i) => ({ id: "r" + (i + 1), name: "Комната " + (i + 1), last_seq: 50 }));
  const byRoom = new Map(rooms.map((r) => [r.id, roomEvents(r.id, 50)]));
  const rt = await startFakeRuntime({
    dist,
    handlers: defaultHandlers({
      TeamChatMe: { user_id: "me", profile: "Я-сам", profile_set: true, read_receipts: true },
      TeamChatRooms: rooms,
      TeamChatWatermarks: (r) => [{ user_id: "me", read_seq: 10 }, { user_id: "bob", read_seq: 50 }].map((m) => ({ ...m, room_id: r.room_id })),
      TeamChatMessages: (r) => byRoom.get(r.room_id) ?? [],
    }),
  });
  const page = await openMain(ctx, rt, { connected: true });
  await page.locator('.tabstrip button[data-tab="teamchat"] .badge:not([hidden])').waitFor({ timeout: 10000 });
  const badge = await page.locator('.tabstrip button[data-tab="teamchat"] .badge').innerText();
  const refresh = [];
  const plain = [];
  let callsPer = 0;
  for (let i = 0; i < 9; i++) {
    await page.evaluate(() => performance.clearMeasures("quorel-tc-unread"));
    const before = rt.calls.length;
    rt.emit("teamchat", { room_id: "r1", kind: "message" });
    await page.waitForFunction(() => performance.getEntriesByName("quorel-tc-unread").length > 0, null, { timeout: 10000 });
    refresh.push(await page.evaluate(() => performance.getEntriesByName("quorel-tc-unread")[0].duration));
    callsPer = rt.calls.length - before;
    // The same calls, one after another, straight from the page.
    plain.push(
      await page.evaluate(async (ids) => {
        const call = window.quorelData.call;
        const t0 = performance.now();
        await call("teamchat.rooms");
        for (const id of ids) {
          await call("teamchat.watermarks", { room_id: id });
          await call("teamchat.messages", { room_id: id });
        }
        return performance.now() - t0;
      }, rooms.map((r) => r.id)),
    );
  }
  results.push({
    bench: `unread refresh over ${ROOMS} rooms with news (median of ${refresh.length})`,
    ms: `${f1(med(refresh))} (max ${f1(max(refresh))})`,
    baseline: `the same ${1 + 2 * ROOMS} bound calls in a row ${f1(med(plain))} ms; refresh made ${callsPer} calls; badge ${badge}`,
    ratio: (med(refresh) / med(plain)).toFixed(1),
    goal: goal(med(refresh), 200),
  });
  await page.close();
  await rt.close();
}

await ctx.close();
console.table(results);
// The esbuild service would keep the process alive.
process.exit(0);
