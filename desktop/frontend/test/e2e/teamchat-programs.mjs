// The team chat between real programs: the test relay on 127.0.0.1 and a
// program under a name of its own, its page open on the team-chat tab. Shared
// by the end-to-end suite and the team-chat benchmarks.
import { spawn } from "node:child_process";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, newPage } from "../support/browser.mjs";
import { startProgram, openPastOnboarding } from "./program.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const RELAY = process.env.QUOREL_TEST_RELAY || join(here, "../../../../internal/relay/testing/test_relay.py");
const WAIT = { timeout: 60_000 };

/** The test relay as a child process; resolves with its port once it listens. */
export function startRelay() {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", [RELAY], { stdio: ["ignore", "pipe", "inherit"] });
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

/**
 * A program of its own under `name` that uses the relay on `port`, its page
 * past the onboarding card, on the team-chat tab, with `name` as the name the
 * others see. `started(program)` is called as soon as the program runs, so a
 * caller can stop it even when the page never gets ready.
 */
export async function openTeamChat(browser, port, name, started = () => {}) {
  const program = await startProgram({
    env: { TEAMCHAT_RELAY_URL: `ws://127.0.0.1:${port}/ws`, TEAMCHAT_RELAY_HOSTS: "127.0.0.1", USER: name, LOGNAME: name },
  });
  started(program);
  const page = await newPage(browser);
  await openPastOnboarding(page, program.url, WAIT);
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector(".tc-view", WAIT);
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await page.locator(".tc-side input[aria-label='Ваше имя']").fill(name);
  await page.locator(".tc-side input[aria-label='Ваше имя']").blur();
  await page.locator(".toast", { hasText: "Имя сохранено" }).waitFor(WAIT);
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  return { program, page };
}

/**
 * A benchmark's run between real programs: `body({ relay, open })` with the
 * test relay started, where `open(name)` gives the page of a program of its
 * own under `name` (openTeamChat). Then the browser, every program and the
 * relay are ended and the process exits, with 1 when `body` threw.
 */
export async function benchTeamChat(body) {
  const relay = await startRelay();
  const browser = await launch();
  const programs = [];
  let exit = 0;
  try {
    await body({ relay, open: async (name) => (await openTeamChat(browser, relay.port, name, (p) => programs.push(p))).page });
  } catch (e) {
    console.error(e);
    exit = 1;
  } finally {
    await browser.close();
    for (const p of programs) {
      await p.stop();
      p.cleanup();
    }
    relay.child.kill("SIGTERM");
  }
  process.exit(exit);
}
