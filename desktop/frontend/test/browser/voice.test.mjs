// Voice input in Chromium with a fake microphone: in the desktop the stream
// route is missing, so dictation falls to the web view's recogniser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

let rt, ctx;

before(async () => {
  rt = await startFakeRuntime({ handlers: defaultHandlers() });
  ctx = await launch({ args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"] });
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

const open = (init) => openMain(ctx, rt, { init });

test("without a recogniser of the web view the dictation ends with the unavailable notice", async () => {
  const page = await open(() => {
    delete window.webkitSpeechRecognition;
    delete window.SpeechRecognition;
  });
  await page.locator(".mic-btn").click();
  await page.getByText("Голосовой ввод недоступен").waitFor();
  await page.waitForSelector(".mic-btn:not(.recording)");
  assert.equal(await page.getByText("Нет доступа к микрофону").count(), 0);
  assert.equal(await page.getByText("Говорите…").count(), 0, "the call to speak stays beside the notice that nothing listens");
  await page.close();
});

test("Chromium's own recogniser cannot reach its service: the unavailable notice, never a stuck button", async () => {
  const page = await open();
  await page.locator(".mic-btn").click();
  await page.getByText("Голосовой ввод недоступен").waitFor({ timeout: 15000 });
  await page.waitForSelector(".mic-btn:not(.recording)");
  await page.close();
});

test("a refused microphone says so and leaves the button idle", async () => {
  const page = await open(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
  });
  await page.locator(".mic-btn").click();
  await page.getByText("Нет доступа к микрофону").waitFor();
  assert.equal(await page.locator(".mic-btn.recording").count(), 0);
  await page.close();
});

test("the microphone starts, the stream fails at once, the web view's recogniser dictates into the field", async () => {
  const page = await open(() => {
    class FakeRec {
      constructor() {
        window.__rec = this;
      }
      start() {
        window.__recStarted = this.lang;
      }
      stop() {
        setTimeout(() => this.onend?.(), 0);
      }
    }
    window.webkitSpeechRecognition = window.SpeechRecognition = FakeRec;
    localStorage.setItem("quorel-mic-lang", "en");
  });
  await page.locator(".mic-btn").click();
  await page.waitForFunction(() => window.__recStarted === "en-US");
  await page.waitForSelector(".mic-btn.recording");
  const emit = (list) =>
    page.evaluate((l) => {
      const results = l.map(([isFinal, t]) => Object.assign([{ transcript: t }], { isFinal }));
      window.__rec.onresult({ results });
    }, list);
  await emit([[true, "hello"], [true, "world"], [false, "how ar"]]);
  await page.waitForFunction(() => document.querySelector("#composer-input").value === "hello world");
  await page.waitForSelector(".mic-overlay:not([hidden]) .mic-tail");
  await emit([[true, "hello"], [true, "world"], [false, "how are you"]]);
  await page.waitForFunction(() => document.querySelector(".mic-tail")?.textContent === "how are you");
  assert.equal(await page.locator("#composer-input").inputValue(), "hello world");
  await page.locator(".mic-btn").click();
  await page.waitForSelector(".mic-btn:not(.recording)");
  await page.waitForSelector(".mic-overlay", { state: "hidden" });
  assert.equal(await page.getByText("Голосовой ввод недоступен").count(), 0, "no visible error on the way");
  assert.deepEqual(page.errors, []);
  await page.close();
});
