// The image viewer against a fake program: the files it hands over for
// decoding and saving reach the program as the call's body, never as base64
// in JSON, whether they were picked in the viewer or attached to a message.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

const WAIT = { timeout: 15_000 };
// A 1×1 PNG: what the fake decoder answers for any picture.
const DOT = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
// Bytes no text could hold: a zero, a lone 0xFF, a broken UTF-8 sequence.
const TIFF = Buffer.from([0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0xff, 0x00, 0xc3, 0x28, 0x0d, 0x0a]);
const RAW = Buffer.from([0x49, 0x49, 0x2a, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x52, 0x02, 0x00, 0xff, 0xfe, 0x00, 0x80]);

let rt, ctx, page;

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ImgDecode: () => ({ ok: true, dataUrl: DOT, width: 1, height: 1, format: "tiff" }),
      FileSave: (req) => ({ ok: true, path: "/ws/.quorel/exports/" + req?.filename }),
      OpenFile: { ok: true },
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

afterEach(async () => {
  await page?.close();
  page = null;
});

/** The one call of `op` made since `from`: its arguments must be the request and the file's bytes. */
function assertBytesCall(op, from, request, bytes) {
  const calls = rt.calls.slice(from).filter((c) => c.op === op);
  assert.equal(calls.length, 1, op + " calls: " + calls.length);
  const [req, body, ...rest] = calls[0].args ?? [];
  assert.deepEqual(req, request, op);
  assert.ok(Buffer.isBuffer(body), op + ": the file is not the call's body: " + JSON.stringify(calls[0].args).slice(0, 200));
  assert.ok(body.equals(bytes), op + ": the body is not the file's bytes");
  assert.equal(rest.length, 0, op);
}

/** Saves the shown raw file through the card's button, as the user would. */
async function saveAndOpen(name, bytes) {
  const from = rt.calls.length;
  const button = page.locator(".image-viewer .iv-external", { hasText: "Сохранить и открыть" });
  await button.waitFor(WAIT);
  await button.click();
  await page.locator(".image-viewer .iv-outcome", { hasText: "Сохранено и открыто: /ws/.quorel/exports/" + name }).waitFor(WAIT);
  assertBytesCall("FileSave", from, { filename: name }, bytes);
  assert.deepEqual(rt.callsOf("OpenFile").at(-1).args, [{ path: "/ws/.quorel/exports/" + name }]);
}

test("a picture picked in the viewer is decoded and saved from its bytes as the call's body", async () => {
  page = await openMain(ctx, rt);
  await page.locator('[data-tab="viewer"]').first().click();
  await page.locator(".image-viewer .iv-open").click();
  const input = page.locator(".image-viewer .iv-input");
  await input.waitFor({ state: "attached", ...WAIT });
  const from = rt.calls.length;
  await input.setInputFiles([
    { name: "скан.tiff", mimeType: "image/tiff", buffer: TIFF },
    { name: "photo.cr2", mimeType: "", buffer: RAW },
  ]);
  await page.waitForFunction(() => !document.querySelector(".iv-img").hidden && document.querySelector(".iv-img").naturalWidth === 1, null, WAIT);
  assertBytesCall("ImgDecode", from, { filename: "скан.tiff" }, TIFF);
  await page.locator(".image-viewer .iv-next").click();
  await saveAndOpen("photo.cr2", RAW);
});

test("a file attached to a message is saved from the viewer as the call's body", async () => {
  page = await openMain(ctx, rt);
  await page.locator(".attach-input").setInputFiles([{ name: "photo.cr2", mimeType: "", buffer: RAW }]);
  await page.locator('.attach-chip[data-name="photo.cr2"] .ac-view').click();
  await saveAndOpen("photo.cr2", RAW);
});
