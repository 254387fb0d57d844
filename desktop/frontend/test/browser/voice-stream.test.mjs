// Dictation over the service's speech stream, in the web environment: the
// start frame, PCM16 chunks, the committed text growing, four seconds of
// silence ending the dictation, the final frame and the cleanup.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join } from "node:path";
import { WebSocketServer } from "ws";
import { launch, newPage } from "../support/browser.mjs";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
let server, wss, ctx, frames, cleaned;

before(async () => {
  frames = [];
  cleaned = [];
  server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/api/mic-clean") {
      let body = "";
      for await (const c of req) body += c;
      cleaned.push(JSON.parse(body));
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ clean: "Привет, мир." }));
      return;
    }
    if (url.pathname.startsWith("/api/")) {
      res.writeHead(404, { "Content-Type": "application/json" }).end('{"error":"нет"}');
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    try {
      const data = await readFile(join(process.env.QUOREL_PAGE_DIST, rel));
      res.writeHead(200, { "Content-Type": TYPES[extname(rel)] ?? "application/octet-stream" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  wss = new WebSocketServer({ server, path: "/api/stt/ws" });
  wss.on("connection", (ws) => {
    ws.on("message", (data, isBinary) => {
      if (isBinary) {
        frames.push({ binary: data.length });
        if (frames.filter((f) => f.binary).length === 1) ws.send(JSON.stringify({ type: "interim", committed: "привет", tail: "ми" }));
        return;
      }
      const f = JSON.parse(String(data));
      frames.push(f);
      if (f.type === "final") ws.send(JSON.stringify({ type: "final", committed: "привет мир", final_text: "привет мир" }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  ctx = await launch({ args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required"] });
});

after(async () => {
  await ctx?.close();
  wss?.close();
  server?.close();
});

test("a streamed dictation: start frame, PCM chunks, interim text, silence stops it, final and cleanup", async () => {
  const page = await newPage(ctx);
  await page.addInitScript(() => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-mic-lang", "auto");
    // A silent microphone: the level never counts as voice.
    navigator.mediaDevices.getUserMedia = async () => new AudioContext().createMediaStreamDestination().stream;
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/?window=main`);
  await page.waitForSelector("body.ready");
  await page.locator(".mic-btn").click();
  await page.waitForSelector(".mic-btn.recording");
  await page.waitForFunction(() => document.querySelector("#composer-input").value === "привет", null, { timeout: 10_000 });
  await page.waitForSelector(".mic-tail");
  // Silence alone ends the dictation after about four seconds.
  await page.waitForSelector(".mic-btn:not(.recording)", { timeout: 10_000 });
  await page.waitForFunction(() => document.querySelector("#composer-input").value === "Привет, мир.", null, { timeout: 10_000 });
  const start = frames.find((f) => f.type === "start");
  assert.equal(start.language, "auto");
  assert.ok(start.session_id);
  assert.ok(frames.some((f) => f.binary >= 4800 * 2), "chunks of at least 300 ms of PCM16");
  assert.equal(frames.filter((f) => f.type === "final").length, 1);
  assert.deepEqual(cleaned, [{ text: "привет мир", language: "auto" }]);
  assert.deepEqual(page.errors.filter((e) => !/404|Failed to load resource/.test(e)), []);
  await page.close();
});
