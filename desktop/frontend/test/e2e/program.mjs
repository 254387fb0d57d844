// The real desktop program in browser mode, for end-to-end tests: a fresh
// home, configuration and runtime folder per start, a workspace folder of its
// own (the launch folder, marked by its ".quorel"), and the address it prints.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, chmodSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PRINTED = /^quorel: open (http:\/\/127\.0\.0\.1:\d+\/\S*#token=[0-9a-f]{64})$/m;

// Settings of the test machine that would reach the program otherwise.
const DROPPED = /^(DISPLAY|WAYLAND_DISPLAY|QUOREL_|XDG_|DEEPSEEK_|OPENAI_|ANTHROPIC_|QWEN_|OLLAMA_)/;

export function binaryPath() {
  const bin = process.env.QUOREL_BINARY;
  if (!bin) throw new Error("QUOREL_BINARY names the built program");
  return bin;
}

/**
 * Starts the program. `env` adds variables (the model service); the workspace
 * is `<root>/ws`. `root` given: the folders of an earlier start (its home,
 * settings and workspace) are used again. Resolves once the program printed
 * its address.
 */
export async function startProgram({ env = {}, timeoutMs = 90_000, root: reuse } = {}) {
  const root = reuse ?? mkdtempSync(join(tmpdir(), "quorel-e2e-"));
  const home = join(root, "home");
  const run = join(root, "run");
  const workspace = join(root, "ws");
  for (const d of [home, run, join(workspace, ".quorel")]) mkdirSync(d, { recursive: true });
  chmodSync(run, 0o700);
  // A program run as root runs the model's read-only commands as an
  // unprivileged user, who must be able to reach the workspace (mkdtemp
  // makes its folder 0700); otherwise every command would ask.
  chmodSync(root, 0o755);

  const childEnv = {};
  for (const [k, v] of Object.entries(process.env)) if (!DROPPED.test(k)) childEnv[k] = v;
  Object.assign(childEnv, {
    HOME: home,
    XDG_RUNTIME_DIR: run,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    ...env,
  });

  const child = spawn(binaryPath(), ["-browser"], { cwd: workspace, env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program printed no address in time\n" + err.slice(-4000))), timeoutMs);
    child.stdout.on("data", (c) => {
      out += c;
      const m = PRINTED.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on("data", (c) => (err += c));
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the program ended before printing its address (${code ?? signal})\n` + err.slice(-4000)));
    });
  });

  return {
    url,
    workspace,
    root,
    stderr: () => err,
    /** Ends the program as the user's system would (SIGTERM); resolves with its exit. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const killer = setTimeout(() => child.kill("SIGKILL"), 60_000);
      const result = await exited;
      clearTimeout(killer);
      return result;
    },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** The folder for screenshots and program logs (created on first use). */
export function artefacts() {
  const dir = process.env.QUOREL_E2E_ARTEFACTS || join(process.cwd(), "e2e-artefacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Ends the program a test started. Every start must also end cleanly: exit
 * status 0 after SIGTERM. The program's log stays beside the screenshots.
 */
export async function stopAfterTest(t, p) {
  const { code, signal } = await p.stop();
  const slug = t.name.replace(/[^\p{L}\p{N}]+/gu, "-").slice(0, 60);
  writeFileSync(join(artefacts(), `e2e-${slug}.log`), p.stderr());
  if (code !== 0) {
    t.diagnostic(p.stderr().slice(-6000));
    assert.equal(code, 0, `the program ended with ${code ?? signal}`);
  }
  p.cleanup();
}

/** After each test: its browser pages close, then the program it started (if any) ends. */
export async function endTest(t, browser, p) {
  for (const page of browser.pages()) await page.close();
  if (p) await stopAfterTest(t, p);
}

/** Passes the first-run card the way a user who has a key already would. */
export async function skipOnboarding(page, wait = { timeout: 60_000 }) {
  await page.locator(".ob-card").waitFor(wait);
  await page.getByRole("button", { name: "Пропустить" }).click();
  await page.locator(".ob-card").waitFor({ state: "detached", ...wait });
}

/** Opens the program's page in `page` once it is ready, past the first-run card. */
export async function openPastOnboarding(page, url, wait = { timeout: 60_000 }) {
  await page.goto(url);
  await page.waitForSelector("body.ready", wait);
  await skipOnboarding(page, wait);
}
