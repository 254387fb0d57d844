// A team-chat message from one program's page to another's through the test
// relay on 127.0.0.1, next to round trips measured in the same run.
//   QUOREL_BINARY=<build>/desktop/quorel node bench/teamchat-relay-bench.mjs
//   BENCH_SENDS=9                        messages timed (default 9)
//   BENCH_FILE_MIB=100                   size of the file sent A -> B (0: none)
//
// Two programs in browser mode (two homes) join one room, both set to deliver
// through the relay. Each message is timed from the Enter key in page A (a
// listener in A) to its text in page B's timeline (an observer in B), both on
// the shared wall clock of the two pages. Baselines: a plain HTTP round trip to
// the relay process, and a bound call of program B from its page.
//
// Then a file: its upload timed from handing it to page A's file input until
// the upload card is gone (announced, every piece sent, finished), and its
// download from the click in page B until the browser has the file, checked
// byte for byte. Baseline: the same number of 1 MiB base64 pieces sent from
// page A to a bound call that takes them and does nothing with them.
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { benchTeamChat } from "../test/e2e/teamchat-programs.mjs";

const WAIT = { timeout: 60_000 };
const SENDS = Number(process.env.BENCH_SENDS) || 9;
const FILE_MIB = process.env.BENCH_FILE_MIB === undefined ? 100 : Number(process.env.BENCH_FILE_MIB);

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const f1 = (x) => x.toFixed(1);

/** Both sides deliver through the relay only. */
async function relayOnly(page) {
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await page.locator(".tc-side select[aria-label='Канал доставки']").selectOption("relay");
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
}

await benchTeamChat(async ({ relay, open }) => {
  const relayBase = `http://127.0.0.1:${relay.port}`;
  const a = await open("Анна");
  const b = await open("Борис");

  // A room in A, joined in B with the whole invitation; the keys accepted.
  await a.locator(".tc-noroom").getByRole("button", { name: "Новая комната" }).click();
  await a.locator(".tc-dialog input[name=name]").fill("Замер");
  await a.locator(".tc-dialog").getByRole("button", { name: "Создать" }).click();
  const box = a.locator(".tc-invite-text");
  await box.waitFor(WAIT);
  const invitation = await box.inputValue();
  await a.locator(".tc-dialog").getByRole("button", { name: "Закрыть" }).click();
  await b.locator(".add-btn").click();
  await b.locator(".tc-add-menu").getByRole("menuitem", { name: "Войти по коду" }).click();
  await b.locator(".tc-dialog textarea[name=code]").fill(invitation);
  await b.locator(".tc-dialog").getByRole("button", { name: "Войти" }).click();
  await b.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Замер", null, WAIT);
  const card = a.locator('.tc-keycard[data-kind="key_pending"]');
  await card.waitFor(WAIT);
  await card.getByRole("button", { name: "Принять" }).click();
  await card.waitFor({ state: "detached", ...WAIT });
  const cardB = b.locator(".tc-keycard").first();
  if (await cardB.waitFor({ timeout: 15_000 }).then(() => true, () => false)) {
    await cardB.getByRole("button", { name: /^(Принять|Доверить ключу)$/ }).click();
    await cardB.waitFor({ state: "detached", ...WAIT });
  }
  await relayOnly(a);
  await relayOnly(b);

  // The page A time of each Enter in the composer.
  await a.evaluate(() => {
    window.__sent = [];
    document.addEventListener("keydown", (e) => e.key === "Enter" && e.target.classList?.contains("tc-input") && window.__sent.push(performance.timeOrigin + performance.now()), true);
  });
  const send = async (text) => {
    const seen = b.evaluate(
      (text) =>
        new Promise((resolve) => {
          const has = () => [...document.querySelectorAll(".tc-timeline .tc-text")].some((e) => e.textContent === text);
          const mo = new MutationObserver(() => {
            if (!has()) return;
            mo.disconnect();
            resolve(performance.timeOrigin + performance.now());
          });
          mo.observe(document.body, { childList: true, subtree: true, characterData: true });
        }),
      text,
    );
    await b.waitForTimeout(50);
    await a.locator(".tc-input").fill(text);
    await a.locator(".tc-input").press("Enter");
    const shown = await Promise.race([seen, new Promise((_, reject) => setTimeout(() => reject(new Error("not shown in B: " + text)), 60_000))]);
    const sent = await a.evaluate(() => window.__sent.at(-1));
    return shown - sent;
  };
  await send("разогрев");
  const times = [];
  for (let i = 1; i <= SENDS; i++) {
    times.push(await send(`замер ${i}`));
    await a.waitForTimeout(300);
  }
  const viaRelay = await b.evaluate(() => document.querySelectorAll(".tc-timeline .tc-direct").length === 0);
  // Every timed message went through the relay: it holds them all.
  const state = await (await fetch(relayBase + "/admin/state")).json();
  const onRelay = Object.values(state.rooms).reduce((n, r) => n + r.events.length, 0);

  const http = [];
  for (let i = 0; i < 9; i++) {
    const t0 = performance.now();
    await (await fetch(relayBase + "/admin/state")).json();
    http.push(performance.now() - t0);
  }
  const bound = await b.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      await window.quorelData.call("teamchat.rooms");
      out.push(performance.now() - t0);
    }
    return out;
  });
  const m = med(times);
  console.table([
    {
      bench: `message from page A shown in page B through the relay (median of ${times.length})`,
      ms: `${f1(m)} (min ${f1(Math.min(...times))}, max ${f1(Math.max(...times))})`,
      baseline: `HTTP round trip to the relay ${f1(med(http))} ms; bound call of program B ${f1(med(bound))} ms; ${viaRelay ? "none marked direct" : "SOME MARKED DIRECT"}, ${onRelay} events held by the relay`,
      ratio: (m / med(http)).toFixed(1),
      goal: m <= 300 ? "met (≤ 300 ms)" : "NOT met (> 300 ms)",
    },
  ]);
  console.log("each send, ms:", times.map(f1).join(" "));

  if (FILE_MIB > 0) {
    const dir = mkdtempSync(join(tmpdir(), "tc-bench-"));
    const file = join(dir, "замер.bin");
    const bytes = randomBytes(FILE_MIB << 20);
    writeFileSync(file, bytes);
    const long = { timeout: 600_000 };
    const t0 = performance.now();
    await a.locator(".tc-file-input").setInputFiles(file);
    await a.locator(".tc-upload").waitFor({ state: "detached", ...long });
    const up = performance.now() - t0;
    const card = b.locator(".tc-msg", { has: b.locator(".tc-file-name", { hasText: "замер.bin" }) });
    await card.waitFor(long);
    const t1 = performance.now();
    const [download] = await Promise.all([b.waitForEvent("download", long), card.locator(".tc-download").click()]);
    const got = readFileSync(await download.path());
    const down = performance.now() - t1;
    const same = createHash("sha256").update(got).digest("hex") === createHash("sha256").update(bytes).digest("hex");
    rmSync(dir, { recursive: true, force: true });
    // The same pieces through a bound call that drops them (an unknown upload).
    const noop = await a.evaluate(async (mib) => {
      const piece = crypto.getRandomValues(new Uint8Array(1 << 16));
      const whole = new Uint8Array(1 << 20);
      for (let i = 0; i < 16; i++) whole.set(piece, i << 16);
      let bin = "";
      for (let i = 0; i < whole.length; i += 0x8000) bin += String.fromCharCode(...whole.subarray(i, i + 0x8000));
      const t0 = performance.now();
      for (let i = 0; i < mib; i++) {
        const data = btoa(bin);
        await window.quorelData.call("teamchat.filesChunk", { room_id: "-", file_id: "-", data }).catch(() => {});
      }
      return performance.now() - t0;
    }, FILE_MIB);
    const goal = (ms) => (ms <= 10_000 ? "met (≤ 10 s)" : "NOT met (> 10 s)");
    console.table([
      { bench: `${FILE_MIB} MiB uploaded from page A`, ms: f1(up), baseline: `no-op binding ${f1(noop)} ms`, ratio: (up / noop).toFixed(1), goal: goal(up) },
      { bench: `${FILE_MIB} MiB downloaded in page B${same ? "" : " (BYTES DIFFER)"}`, ms: f1(down), baseline: `no-op binding ${f1(noop)} ms`, ratio: (down / noop).toFixed(1), goal: goal(down) },
    ]);
  }
});
