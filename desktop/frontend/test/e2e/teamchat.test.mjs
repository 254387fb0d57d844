// End to end for the team chat: two programs in browser mode (two homes, two
// workspaces) and the test relay on 127.0.0.1. A room is created in one,
// joined in the other by pasting the whole invitation, and the two talk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, newPage } from "../support/browser.mjs";
import { startProgram, stopAfterTest, artefacts } from "./program.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const RELAY = process.env.QUOREL_TEST_RELAY || join(here, "../../../../internal/relay/testing/test_relay.py");
const WAIT = { timeout: 60_000 };

let browser, relay, relayUrl;

function startRelay() {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", [RELAY], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (c) => {
      out += c;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", (code) => reject(new Error("the test relay ended: " + code)));
  });
}

before(async () => {
  relay = await startRelay();
  relayUrl = `ws://127.0.0.1:${relay.port}/ws`;
  browser = await launch();
});

after(async () => {
  await browser?.close();
  relay?.child.kill("SIGTERM");
});

async function open(name) {
  const program = await startProgram({ env: { TEAMCHAT_RELAY_URL: relayUrl, TEAMCHAT_RELAY_HOSTS: "127.0.0.1", USER: name, USERNAME: name } });
  const page = await newPage(browser);
  await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
  await page.goto(program.url);
  await page.waitForSelector("body.ready", WAIT);
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector(".tc-view", WAIT);
  return { program, page };
}

const shot = (page, name) => page.screenshot({ path: join(artefacts(), "teamchat-" + name + ".png") });

test("two programs: create, invite, join by pasting, talk, edit, delete, react, send a file", async (t) => {
  const a = await open("Анна");
  const b = await open("Борис");
  try {
    // Anna creates the room; the invitation opens at once.
    await a.page.locator(".tc-noroom").getByRole("button", { name: "Новая комната" }).click();
    await a.page.locator(".tc-dialog input[name=name]").fill("Проект");
    await a.page.locator(".tc-dialog").getByRole("button", { name: "Создать" }).click();
    const invite = a.page.locator(".tc-invite-text");
    await invite.waitFor(WAIT);
    const message = await invite.inputValue();
    assert.match(message, /^Привет! Приглашаю в комнату «Проект» в quorel\./);
    await shot(a.page, "invite");
    await a.page.locator(".tc-dialog").getByRole("button", { name: "Закрыть" }).click();

    // Boris pastes the whole message.
    await b.page.locator(".tc-noroom").getByRole("button", { name: "Войти по коду" }).click();
    await b.page.locator(".tc-dialog textarea[name=code]").fill(message);
    await b.page.locator(".tc-dialog").getByRole("button", { name: "Войти" }).click();
    await b.page.waitForSelector('.tc-title:text-is("Проект")', WAIT);

    // Anna accepts Boris's key when asked.
    const card = a.page.locator('.tc-keycard[data-kind="key_pending"]');
    await card.waitFor(WAIT);
    await shot(a.page, "key-pending");
    await card.getByRole("button", { name: "Принять" }).click();
    await card.waitFor({ state: "detached", ...WAIT });
    // Boris may be asked about Anna's key too.
    const cardB = b.page.locator(".tc-keycard").first();
    if (await cardB.waitFor({ timeout: 20_000 }).then(() => true, () => false)) {
      await cardB.getByRole("button", { name: /^(Принять|Доверить ключу)$/ }).click();
      await cardB.waitFor({ state: "detached", ...WAIT });
    }

    // Messages both ways.
    await a.page.locator(".tc-input").fill("Привет, Борис");
    await a.page.locator(".tc-input").press("Enter");
    await b.page.locator('.tc-text:text-is("Привет, Борис")').waitFor(WAIT);
    await b.page.locator(".tc-input").fill("Привет, Анна");
    await b.page.locator(".tc-input").press("Enter");
    await a.page.locator('.tc-text:text-is("Привет, Анна")').waitFor(WAIT);

    // Anna edits her message; Boris sees the new text.
    const mine = a.page.locator(".tc-msg.mine", { hasText: "Привет, Борис" });
    await mine.locator(".tc-actions").click();
    await a.page.locator(".tc-menu").getByRole("menuitem", { name: "Изменить" }).click();
    await a.page.locator(".tc-dialog textarea").fill("Привет, Борис!");
    await a.page.locator(".tc-dialog").getByRole("button", { name: "Сохранить" }).click();
    await b.page.locator('.tc-text:text-is("Привет, Борис!")').waitFor(WAIT);

    // Boris reacts to it; Anna sees the chip.
    await b.page.locator(".tc-msg", { hasText: "Привет, Борис!" }).locator(".tc-actions").click();
    await b.page.locator(".tc-menu .tc-emoji", { hasText: "🔥" }).click();
    await a.page.locator('.tc-msg.mine .tc-chip[data-emoji="🔥"]').waitFor(WAIT);

    // A file, byte for byte.
    const dir = mkdtempSync(join(tmpdir(), "tc-file-"));
    const file = join(dir, "отчёт.bin");
    const bytes = Buffer.alloc(3 * 1024 * 1024 + 17);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 0xff;
    writeFileSync(file, bytes);
    await a.page.locator(".tc-file-input").setInputFiles(file);
    const fileMsg = b.page.locator(".tc-msg", { hasText: "отчёт.bin" });
    await fileMsg.waitFor(WAIT);
    const [download] = await Promise.all([b.page.waitForEvent("download", WAIT), fileMsg.locator(".tc-download").click()]);
    const got = readFileSync(await download.path());
    assert.equal(createHash("sha256").update(got).digest("hex"), createHash("sha256").update(bytes).digest("hex"));

    // Anna deletes her message; Boris sees it marked deleted.
    await a.page.locator(".tc-msg.mine", { hasText: "Привет, Борис!" }).locator(".tc-actions").click();
    await a.page.locator(".tc-menu").getByRole("menuitem", { name: "Удалить" }).click();
    await a.page.locator(".dialog").getByRole("button", { name: "Удалить" }).click();
    await b.page.locator(".tc-deleted").first().waitFor(WAIT);
    await shot(a.page, "a-final");
    await shot(b.page, "b-final");
  } finally {
    await a.page.close();
    await b.page.close();
    await stopAfterTest(t, a.program);
    await stopAfterTest(t, b.program);
  }
});
