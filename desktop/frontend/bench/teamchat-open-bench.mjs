// Opening team-chat rooms that hold long messages, next to a room of short
// ones opened in the same run, in the real program's page.
//   QUOREL_BINARY=<build>/desktop/quorel scripts/run-bench.py node desktop/frontend/bench/teamchat-open-bench.mjs
//   BENCH_ROUNDS=7                       opens of each room (default 7)
//   BENCH_IDLE_MS=10000                  idle watched after each room's last open
//
// Two programs in browser mode with the test relay on 127.0.0.1: one writes
// the rooms' messages through its own bridge calls, and the other receives
// them: a room of 20 short messages, the same with one message of 1 MiB of
// words, a room of 200 short messages and one of 200 messages of 50 KiB; each
// long room is compared with the short room of its count. Then the receiver's
// page opens the rooms in turn, each open timed from the click on the room's
// row to its last message drawn and two frames after, with the long tasks
// (over 50 ms) seen meanwhile; after each room's last open the page stays
// idle and its long tasks are counted. Goal: each long room opens within 2x
// its short room, and idle has no long task.
import { benchTeamChat } from "../test/e2e/teamchat-programs.mjs";

const WAIT = { timeout: 120_000 };
const ROUNDS = Number(process.env.BENCH_ROUNDS) || 7;
const IDLE_MS = Number(process.env.BENCH_IDLE_MS) || 10_000;

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const f1 = (x) => x.toFixed(1);

const vocabulary = "проверил модуль оплаты и нашёл три проблемы таймаут не ограничен ошибка теряется повтор есть тесты проходят release check".split(" ");
/** Words up to `bytes` bytes of UTF-8, starting at word `seed`. */
function wordsOf(bytes, seed) {
  const parts = [];
  let size = 0;
  for (let i = seed; ; i++) {
    const w = vocabulary[(i * 7) % vocabulary.length] + " ";
    const n = Buffer.byteLength(w);
    if (size + n > bytes) break;
    parts.push(w);
    size += n;
  }
  return parts.join("");
}
const short = (n) => `Сообщение ${n}: ` + wordsOf(40 + ((n * 37) % 120), n);

await benchTeamChat(async ({ relay, open }) => {
  const anna = await open("Анна");
  const page = await open("Борис");
  const call = (who, op, arg) => who.evaluate(({ op, arg }) => window.quorelData.call(op, arg), { op, arg });
  const relayUrl = `ws://127.0.0.1:${relay.port}/ws`;
  const rooms = [
    { name: "Короткие", texts: Array.from({ length: 20 }, (_, i) => short(i + 1)) },
    { name: "Мегабайт", base: 0, texts: [...Array.from({ length: 10 }, (_, i) => short(i + 1)), wordsOf(1 << 20, 3), ...Array.from({ length: 10 }, (_, i) => short(i + 11))] },
    { name: "200 коротких", texts: Array.from({ length: 200 }, (_, i) => short(i + 1)) },
    { name: "200 по 50 КБ", base: 2, texts: Array.from({ length: 200 }, (_, i) => `Сообщение ${i + 1}: ` + wordsOf(50 * 1024 - 40, i)) },
  ];
  /** Accepts every key of the room that waits for a decision, until `count` are accepted. */
  const acceptKeys = async (who, id, count) => {
    const end = Date.now() + 120_000;
    for (;;) {
      const pins = (await call(who, "teamchat.keys", { room_id: id })) ?? [];
      for (const p of pins) if (!p.accepted && !p.rejected) await call(who, "teamchat.keysDecision", { room_id: id, user_id: p.user_id, accept: true });
      if (pins.length >= count && pins.every((p) => p.accepted)) return;
      if (Date.now() > end) throw new Error("keys not seen in time");
      await new Promise((r) => setTimeout(r, 1000));
    }
  };
  // Анна makes each room and Борис joins it; each trusts the other's key;
  // Анна writes through her page's own bridge calls, and the bench waits
  // until Борис holds every message.
  for (const room of rooms) {
    room.id = (await call(anna, "teamchat.createRoom", { name: room.name, relay_url: relayUrl })).id;
    const { code } = await call(anna, "teamchat.invite", { room_id: room.id });
    await call(page, "teamchat.join", { code });
    await acceptKeys(anna, room.id, 2);
    await acceptKeys(page, room.id, 2);
    for (const text of room.texts) await call(anna, "teamchat.send", { room_id: room.id, text });
  }
  for (const room of rooms) {
    const end = Date.now() + 600_000;
    for (;;) {
      const list = (await call(page, "teamchat.messages", { room_id: room.id })) ?? [];
      const got = list.filter((e) => e.kind === "text");
      if (got.length === room.texts.length) {
        room.last = list.at(-1).id;
        room.count = list.filter((e) => !["edit", "delete", "reaction"].includes(e.kind)).length;
        break;
      }
      if (Date.now() > end) throw new Error(`${room.name}: ${got.length} of ${room.texts.length} received`);
      await new Promise((r) => setTimeout(r, 2000));
    }
  }

  // The rooms are opened from the side panel's list.
  const rail = page.locator(".rail button[aria-expanded]").first();
  if ((await rail.getAttribute("aria-expanded")) !== "true") await rail.click();
  await page.waitForFunction((ids) => ids.every((id) => [...document.querySelectorAll(".sidepanel .row[data-id]")].some((r) => r.dataset.id === id)), rooms.map((r) => r.id), WAIT);
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: "longtask" });
  });
  const openRoom = async (room) => {
    // The list is kept open (a card or a redraw may have closed it), outside the timed part.
    if ((await rail.getAttribute("aria-expanded")) !== "true") await rail.click();
    await page.waitForFunction((id) => [...document.querySelectorAll(".sidepanel .row[data-id]")].some((r) => r.dataset.id === id), room.id, WAIT);
    return page.evaluate(
      async ({ id, last, count }) => {
        window.__long.length = 0;
        const row = [...document.querySelectorAll(".sidepanel .row[data-id]")].find((r) => r.dataset.id === id);
        const timeline = document.querySelector(".tc-timeline");
        const t0 = performance.now();
        row.click();
        await new Promise((resolve) => {
          const done = () => timeline.querySelectorAll(".tc-msg[data-id]").length === count && [...timeline.querySelectorAll(".tc-msg[data-id]")].at(-1)?.dataset.id === last;
          if (done()) return resolve();
          const mo = new MutationObserver(() => done() && (mo.disconnect(), resolve()));
          mo.observe(timeline, { childList: true, subtree: true });
        });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const ms = performance.now() - t0;
        await new Promise((r) => setTimeout(r, 200));
        return { ms, long: window.__long.splice(0) };
      },
      { id: room.id, last: room.last, count: room.count },
    );
  };
  for (const room of rooms) {
    room.opens = [];
    room.long = [];
  }
  // Each round opens every room once; the first round only warms up.
  for (let round = 0; round <= ROUNDS; round++) {
    for (const room of rooms) {
      const r = await openRoom(room);
      if (!round) continue;
      room.opens.push(r.ms);
      room.long.push(...r.long);
    }
  }
  for (const room of rooms) {
    await openRoom(room);
    await page.evaluate(() => (window.__long.length = 0));
    await page.waitForTimeout(IDLE_MS);
    room.idle = await page.evaluate(() => window.__long.splice(0));
  }
  const row = (room) => {
    const short = room.base === undefined ? null : rooms[room.base];
    const base = med((short ?? room).opens);
    const m = med(room.opens);
    const ratio = m / base;
    const longs = room.long.length ? `${room.long.length} long tasks in ${room.opens.length} opens (max ${f1(Math.max(...room.long))} ms)` : "no long task";
    return {
      bench: `open «${room.name}», ${room.texts.length} messages (median of ${room.opens.length})`,
      ms: `${f1(m)} (min ${f1(Math.min(...room.opens))}, max ${f1(Math.max(...room.opens))})`,
      baseline: `${short ? "«" + short.name + "» " + f1(base) + " ms" : "baseline"}; ${longs}; idle ${IDLE_MS / 1000} s: ${room.idle.length ? room.idle.length + " long tasks (max " + f1(Math.max(...room.idle)) + " ms)" : "no long task"}`,
      ratio: ratio.toFixed(2),
      goal: !short ? (room.idle.length ? "NOT met (quiet idle)" : "baseline, quiet idle") : ratio <= 2 && !room.idle.length ? "met (≤ 2x, quiet idle)" : "NOT met (≤ 2x, quiet idle)",
    };
  };
  console.table(rooms.map(row));
  // What one listing of each room weighs, as the page receives it.
  const weights = await page.evaluate(async (ids) => {
    const out = [];
    for (const id of ids) out.push(JSON.stringify(await window.quorelData.call("teamchat.messages", { room_id: id })).length);
    return out;
  }, rooms.map((r) => r.id));
  console.log("listing sizes (JSON characters):", rooms.map((r, i) => `«${r.name}» ${weights[i]}`).join(", "));
});
