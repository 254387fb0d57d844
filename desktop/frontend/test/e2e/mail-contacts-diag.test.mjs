// End to end for the page's documents, mail, contacts and diagnostics, against
// the real program in browser mode: ready documents in the creative mode and a
// letter sent from one to a real SMTP server on 127.0.0.1 (python3-aiosmtpd);
// the contacts tab over a mailing folder of the workspace; the problem report
// and the diagnostics connection with a loopback collector, its transfer code
// read back from a screenshot of the QR code with zbarimg.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { mkdtempSync, mkdirSync, readFileSync, existsSync, writeFileSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel } from "./fake-model.mjs";
import { artefacts, startProgram, endTest, openPastOnboarding } from "./program.mjs";
import { latinWords } from "../support/words.mjs";

const WAIT = { timeout: 60_000 };
const here = dirname(fileURLToPath(import.meta.url));
const SMTP_SERVER = join(here, "../../../../internal/mail/testing/smtp_server.py");
let browser, model, program;
const stopLater = [];

before(async () => {
  model = await startFakeModel();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await model?.close();
});

afterEach(async (t) => {
  const p = program;
  program = null;
  await endTest(t, browser, p);
  for (const stop of stopLater.splice(0)) await stop();
});

/**
 * The program with a key and (unless `trusted` is false) a workspace trusted
 * by the variable for scripts; `prepare(root)` lays files before it starts.
 */
async function start({ prepare, creative = false, trusted = true } = {}) {
  const root = mkdtempSync(join(tmpdir(), "quorel-e2e-"));
  mkdirSync(join(root, "ws", ".quorel"), { recursive: true });
  prepare?.(root);
  // Opening a folder goes to a fake xdg-open that writes down what it was given.
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(root, "opened.txt")}'\n`, { mode: 0o755 });
  program = await startProgram({
    root,
    env: {
      DEEPSEEK_BASE_URL: model.baseUrl,
      DEEPSEEK_API_KEY: "e2e-key",
      ...(trusted ? { QUOREL_TRUST_WORKSPACE_CONFIG: "1" } : {}),
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
    },
  });
  const page = await newPage(browser);
  page.root = root;
  page.logged = [];
  page.on("console", (m) => page.logged.push(m.text()));
  page.calls = [];
  page.on("request", (r) => {
    const m = /\/__quorel\/call\/([A-Za-z]+)/.exec(r.url());
    if (m) page.calls.push(m[1]);
  });
  // Init scripts run in every frame; the sandboxed design previews have no storage.
  if (creative) await page.addInitScript(() => window === window.top && localStorage.setItem("quorel-display-mode", "creative"));
  await openPastOnboarding(page, program.url, WAIT);
  return page;
}

async function ask(page, text) {
  const before = await page.locator(".msg.assistant .msg-foot").count();
  await page.locator("#composer-input").fill(text);
  await page.locator("#composer-input").press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll(".msg.assistant .msg-foot").length > n, before, WAIT);
  return page.locator(".msg.assistant").last();
}

async function waitFor(check, what) {
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The SMTP server of the mail tests: plain on loopback, AUTH required. */
async function startSmtp() {
  const dir = mkdtempSync(join(tmpdir(), "quorel-smtp-"));
  const events = join(dir, "events.jsonl");
  const child = spawn("/usr/bin/python3", [SMTP_SERVER, "--mode", "plain", "--user", "sender@mail.test", "--password", "s3cret pass", "--events", events], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (l) => l.startsWith("PORT ") && resolve(Number(l.slice(5))));
    child.on("exit", (code) => reject(new Error("the SMTP server ended: " + code)));
  });
  stopLater.push(async () => {
    child.kill("SIGTERM");
  });
  const read = (event) => (existsSync(events) ? readFileSync(events, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === event) : []);
  return { port, read };
}

test("creative mode: document cards, design previews, and a letter sent from its card", async () => {
  const smtp = await startSmtp();
  model.script("[e2e:contract]", [["[artifact: договор]\nДоговор поставки\n\nСтороны <b>договорились</b> о поставке."]]);
  model.script("[e2e:letter]", [["Уважаемый Иван Петрович!\n\nПрошу принять отчёт за квартал.\n\nС уважением,\nАнна"]]);
  model.script("[e2e:html]", [["Макет:\n\n```html\n<h1>Привет из макета</h1>\n```\n\n```js\nconsole.log(1)\n```"]]);
  const page = await start({ creative: true });

  const contract = await ask(page, "[e2e:contract] договор");
  await contract.locator('.artifact-card[data-type="contract"]').waitFor(WAIT);
  assert.equal(await contract.locator(".art-title").textContent(), "Договор поставки");
  assert.ok(!(await contract.locator(".md").textContent()).includes("[artifact"), "the marker is not shown");

  // Printing sets the document as text: markup in it stays letters.
  await contract.locator('[data-art="print"]').click();
  await page.waitForFunction(() => {
    const doc = document.querySelector(".print-frame")?.contentDocument;
    return !!doc && doc.body.textContent.includes("Стороны <b>договорились</b> о поставке.") && !doc.querySelector("b");
  }, null, WAIT);

  // Downloading as DOCX writes a new export and shows its folder.
  await contract.locator('[data-art="download"]').click();
  await contract.locator('[data-art="docx"]').click();
  await page.locator(".toast", { hasText: "Файл сохранён" }).waitFor(WAIT);
  const opened = join(page.root, "opened.txt");
  await waitFor(() => existsSync(opened), "the folder opened");
  const folder = readFileSync(opened, "utf8").trim();
  const docx = execFileSync("find", [folder, "-maxdepth", "1", "-name", "*.docx"], { encoding: "utf8" }).trim();
  assert.ok(docx.startsWith(join(page.root, "ws")), docx);
  const text = execFileSync("/usr/bin/python3", ["-c", "import docx, sys; print('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))", docx], { encoding: "utf8" });
  // The export sets its typography (no-break spaces after short words); the markup stays letters.
  assert.match(text, /Стороны\s<b>договорились<\/b>\sо\sпоставке\./);
  // "Папка" shows the folder of that same export.
  await contract.locator('[data-art="folder"]').click();
  await page.locator(".toast", { hasText: "Папка с файлом открыта" }).waitFor(WAIT);
  await waitFor(() => readFileSync(opened, "utf8").trim().split("\n").length === 2, "the folder opened again");
  assert.deepEqual(readFileSync(opened, "utf8").trim().split("\n"), [folder, folder]);

  const letter = await ask(page, "[e2e:letter] письмо");
  await letter.locator('.artifact-card[data-type="letter"]').waitFor(WAIT);
  assert.equal(await letter.locator(".art-meta").textContent(), "Уважаемый Иван Петрович!");

  // The design preview runs in a frame without the page's origin; other code is hidden.
  const html = await ask(page, "[e2e:html] макет");
  const frame = html.locator(".design-preview iframe");
  await frame.waitFor(WAIT);
  assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
  await waitFor(async () => (await frame.contentFrame().locator("h1").textContent({ timeout: 1000 }).catch(() => "")) === "Привет из макета", "the preview's text");
  assert.equal(await html.locator(".code-card:visible").count(), 0);

  // In the development mode the same answers are plain text.
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.locator('select[name="display_mode"]').selectOption("dev");
  await page.waitForFunction(() => !document.querySelector(".artifact-card") && !document.querySelector(".design-preview"), null, WAIT);
  await page.locator('select[name="display_mode"]').selectOption("creative");
  await page.locator('.artifact-card[data-type="letter"]').waitFor(WAIT);
  await page.keyboard.press("Escape");

  // Sending before mail is set up opens the settings at the mail section.
  await page.locator('.artifact-card[data-type="letter"] [data-art="mail"]').click();
  await page.locator('[data-section="mail"].flash').waitFor(WAIT);
  const mail = page.locator('[data-section="mail"]');
  await mail.locator(".mail-status", { hasText: "Почта не настроена" }).waitFor(WAIT);
  for (const [preset, port, secure] of [["gmail", "587", false], ["yandex", "465", true], ["mailru", "465", true]]) {
    await mail.locator('select[name="smtp_provider"]').selectOption(preset);
    assert.equal(await mail.locator('input[name="smtp_port"]').inputValue(), port, preset);
    assert.equal(await mail.locator('input[name="smtp_secure"]').isChecked(), secure, preset);
  }
  await mail.locator('select[name="smtp_provider"]').selectOption("custom");
  await mail.locator('input[name="smtp_host"]').fill("127.0.0.1");
  await mail.locator('input[name="smtp_port"]').fill(String(smtp.port));
  await mail.locator('input[name="smtp_secure"]').uncheck();
  await mail.locator('input[name="smtp_user"]').fill("sender@mail.test");
  await mail.locator('input[name="smtp_pass"]').fill("s3cret pass");
  await mail.locator('[data-act="smtp-save"]').click();
  await mail.locator(".mail-status", { hasText: "sender@mail.test — настроено" }).waitFor(WAIT);
  assert.equal(smtp.read("mail").length, 1, "the check letter");
  assert.equal(smtp.read("mail")[0].subject, "Проверка почты quorel");
  // Saved once, the form is checked again without retyping the password.
  assert.equal(await mail.locator('input[name="smtp_pass"]').inputValue(), "");
  await mail.locator('[data-act="smtp-save"]').click();
  await waitFor(() => smtp.read("mail").length === 2, "the second check letter");
  assert.ok(smtp.read("auth").every((a) => a.ok));
  await page.keyboard.press("Escape");

  // An empty recipient sends nothing.
  await page.locator('.artifact-card[data-type="letter"] [data-art="mail"]').click();
  const dialog = page.locator(".mail-dialog");
  await dialog.waitFor(WAIT);
  const sendsBefore = page.calls.filter((c) => c === "SendMail").length;
  await dialog.getByRole("button", { name: "Отправить" }).click();
  await page.locator(".toast", { hasText: "Укажите получателя" }).waitFor(WAIT);
  assert.equal(page.calls.filter((c) => c === "SendMail").length, sendsBefore);
  assert.equal(smtp.read("mail").length, 2);

  await dialog.locator('input[name="to"]').fill("ivan@example.ru");
  await dialog.locator('input[name="subject"]').fill("Отчёт");
  await dialog.getByRole("button", { name: "Отправить" }).click();
  await dialog.waitFor({ state: "detached", ...WAIT });
  await page.locator(".toast", { hasText: "Письмо отправлено" }).waitFor(WAIT);
  const letters = smtp.read("mail");
  assert.equal(letters.length, 3);
  assert.deepEqual(letters[2].rcpt, ["ivan@example.ru"]);
  assert.equal(letters[2].subject, "Отчёт");
  assert.match(Buffer.from(letters[2].body, "base64").toString("utf8"), /Прошу принять отчёт за квартал/);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quorel-recent-recipients"))), ["ivan@example.ru"]);
  // The recipient is offered next time.
  await page.locator('.artifact-card[data-type="contract"] [data-art="mail"]').click();
  await page.locator(".mail-dialog .chip", { hasText: "ivan@example.ru" }).waitFor(WAIT);
  await page.screenshot({ path: join(artefacts(), "e2e-artifact-mail.png") });
  assert.deepEqual(page.errors, []);
});

const MAILING_PLUGIN = { id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5, icon: "book" }, view: { id: "contacts", mount: "ContactsView" } };
const CUSTOM = [
  { region: "Тверская область", role: "глава", title: "Губернатор", fio: "Иванов И. И.", email: "gov@tver.example", phone: "+7 (4822) 00-00-00", site: "tver.example", verified: true },
  { region: "Тверская область", role: "туризм", title: "Минтуризма", email: "tour@tver.example", site: "javascript:alert(1)" },
  { region: "Псковская область", role: "экономика", title: "Минэкономики", fio: "Петров П. П.", email: "econ@pskov.example" },
];

test("contacts tab over the workspace's mailing folder: search, verification, links", async () => {
  const page = await start({
    prepare(root) {
      const dir = join(root, "ws", "mailing");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "registry.json"), "{}");
      writeFileSync(join(dir, "custom.json"), JSON.stringify(CUSTOM));
      writeFileSync(join(dir, "plugin.json"), JSON.stringify(MAILING_PLUGIN));
    },
  });
  await page.locator('button[data-tab="mailing.registry"]').click(WAIT);
  const view = page.locator(".contacts-view");
  await view.locator(".ct-region").first().waitFor(WAIT);
  assert.equal(await view.locator('[data-stat="contacts"] b').textContent(), "3");
  assert.equal(await view.locator('[data-stat="regions"] b').textContent(), "2");
  assert.equal(await view.locator('[data-stat="waiting"] b').textContent(), "2");

  // A site without a scheme links over HTTPS and reads as typed; another scheme is no link.
  const tver = view.locator('.ct-region[data-region="Тверская область"]');
  assert.equal(await tver.locator('a[href="https://tver.example"]').textContent(), "tver.example");
  assert.equal(await tver.locator('a[href="tel:+74822000000"]').count(), 1);
  assert.equal(await view.locator('a[href^="javascript"]').count(), 0);
  await tver.getByText("javascript:alert(1)").waitFor(WAIT);

  await view.locator(".ct-search").fill("econ@psk");
  await page.waitForFunction(() => document.querySelectorAll(".ct-region").length === 1, null, WAIT);
  assert.equal(await view.locator(".ct-region").getAttribute("data-region"), "Псковская область");
  await view.locator(".ct-search").fill("");

  // Marking a contact verified saves it and reloads the list with its new state.
  const row = view.locator('.ct-region[data-region="Псковская область"] tr[data-index]').first();
  await row.locator('[data-act="verify"]').click();
  await page.waitForFunction(() => document.querySelector('[data-stat="verified"] b')?.textContent === "2", null, WAIT);
  await view.locator('.ct-region[data-region="Псковская область"] .ct-verify.on').waitFor(WAIT);
  const saved = JSON.parse(readFileSync(join(program.workspace, "mailing", "custom.json"), "utf8"));
  assert.equal(saved.find((c) => c.region === "Псковская область").verified, true);

  // A new contact without a region is refused by the dialog itself.
  await view.locator('[data-act="ct-add"]').click();
  const dlg = page.locator(".ct-dialog");
  await dlg.locator('[data-act="ct-save"]').click();
  await dlg.getByText("Укажите регион и роль").waitFor(WAIT);
  await dlg.locator('input[name="region"]').fill("Новгородская область");
  await dlg.locator('input[name="email"]').fill("  head@novgorod.example ");
  await dlg.locator('[data-act="ct-save"]').click();
  await dlg.waitFor({ state: "detached", ...WAIT });
  await view.locator('.ct-region[data-region="Новгородская область"] a[href="mailto:head@novgorod.example"]').waitFor(WAIT);
  await page.screenshot({ path: join(artefacts(), "e2e-contacts.png") });
  assert.deepEqual(page.errors, []);
});

test("contacts tab: changing a contact's role edits that contact; an unreadable custom.json is named and kept", async () => {
  const page = await start({
    prepare(root) {
      const dir = join(root, "ws", "mailing");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "registry.json"), "{}");
      writeFileSync(join(dir, "custom.json"), JSON.stringify(CUSTOM));
      writeFileSync(join(dir, "plugin.json"), JSON.stringify(MAILING_PLUGIN));
    },
  });
  await page.locator('button[data-tab="mailing.registry"]').click(WAIT);
  const view = page.locator(".contacts-view");
  const pskov = view.locator('.ct-region[data-region="Псковская область"]');
  await pskov.waitFor(WAIT);
  await pskov.locator('[data-act="edit"]').click();
  const dlg = page.locator(".ct-dialog");
  await dlg.locator('select[name="role"]').selectOption("туризм");
  await dlg.locator('input[name="title"]').fill("Минтуризма");
  await dlg.locator('[data-act="ct-save"]').click();
  await dlg.waitFor({ state: "detached", ...WAIT });
  await pskov.locator('.role-badge[data-role="туризм"]').waitFor(WAIT);
  assert.equal(await pskov.locator("tr[data-index]").count(), 1);
  assert.equal(await view.locator('[data-stat="contacts"] b').textContent(), "3");
  const saved = JSON.parse(readFileSync(join(program.workspace, "mailing", "custom.json"), "utf8"));
  assert.deepEqual(saved.filter((c) => c.region === "Псковская область").map((c) => [c.role, c.title, c.fio]), [["туризм", "Минтуризма", "Петров П. П."]]);

  // A damaged file: its contacts are missing, and the tab says which file and why.
  const custom = join(program.workspace, "mailing", "custom.json");
  const broken = readFileSync(custom, "utf8").replace(/\]\s*$/, ",");
  writeFileSync(custom, broken);
  await page.reload();
  await page.locator('button[data-tab="mailing.registry"]').click(WAIT);
  const problem = view.locator('.ct-problems [data-file="custom.json"]');
  await problem.waitFor(WAIT);
  // Why, in Russian; the JSON reader's own text apart, as the detail.
  assert.match(await problem.locator("span").textContent(), /^Не прочитан файл custom\.json: в нём ошибка разметки JSON\./);
  assert.match(await problem.locator(".ct-problem-detail").textContent(), /parse error/);
  assert.equal(readFileSync(custom, "utf8"), broken);
  assert.deepEqual(page.errors, []);
});

test("an untrusted workspace: a one-line strip whose button trusts it, the contacts tab at once, revoked in Settings", async () => {
  const page = await start({
    trusted: false,
    prepare(root) {
      const dir = join(root, "ws", "mailing");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "registry.json"), "{}");
      writeFileSync(join(dir, "custom.json"), JSON.stringify(CUSTOM));
      writeFileSync(join(dir, "plugin.json"), JSON.stringify(MAILING_PLUGIN));
    },
  });
  await page.setViewportSize({ width: 900, height: 700 });
  const strip = page.locator(".trust-strip");
  await strip.waitFor(WAIT);
  assert.equal(await page.locator('button[data-tab="mailing.registry"]').count(), 0, "no contacts tab before the decision");
  // One line: no taller than the strip's own button row, and no developer note in sight.
  const box = await strip.boundingBox();
  const button = await strip.getByRole("button", { name: "Доверять этой папке" }).boundingBox();
  assert.ok(box.height <= button.height + 20, `the strip is ${box.height} px high`);
  const shown = await strip.locator(".trust-text").innerText();
  assert.doesNotMatch(shown, /QUOREL_|\//);
  // Its tooltip says what the button does, not a variable of the command line.
  assert.doesNotMatch(await strip.getAttribute("title"), /QUOREL_/);
  await page.screenshot({ path: join(artefacts(), "e2e-trust-strip-900.png") });

  await strip.getByRole("button", { name: "Доверять этой папке" }).click();
  await strip.waitFor({ state: "detached", ...WAIT });
  await page.locator('button[data-tab="mailing.registry"]').click(WAIT);
  await page.locator(".contacts-view .ct-region").first().waitFor(WAIT);
  // Kept in the user's own settings, by the folder's real path; nothing written into the workspace.
  const kept = join(page.root, "home", ".config", "quorel", "trusted-workspaces.json");
  assert.deepEqual(JSON.parse(readFileSync(kept, "utf8")).workspaces, [realpathSync(program.workspace)]);
  assert.equal(existsSync(join(program.workspace, ".quorel", "trusted-workspaces.json")), false);
  // A reload finds the workspace trusted: no strip again.
  await page.reload();
  await page.waitForSelector("body.ready", WAIT);
  await page.locator('button[data-tab="mailing.registry"]').waitFor(WAIT);
  assert.equal(await page.locator(".trust-strip").count(), 0);

  // Settings list the folder and take the trust back.
  await page.getByRole("button", { name: "Настройки" }).click();
  const list = page.locator('[data-section="trust"]');
  const row = list.locator(".set-row", { hasText: realpathSync(program.workspace) });
  await row.waitFor(WAIT);
  assert.match(await row.innerText(), /\(текущая\)/);
  await row.getByRole("button", { name: "Отозвать" }).click();
  await list.getByText("Нет доверенных папок.").waitFor(WAIT);
  assert.deepEqual(JSON.parse(readFileSync(kept, "utf8")).workspaces, []);
  assert.deepEqual(page.errors, []);
});

/** A diagnostics collector on 127.0.0.1 that records what it receives. */
async function startCollector() {
  const got = [];
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      got.push({ path: req.url, auth: req.headers.authorization ?? "", body });
      res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  stopLater.push(() => new Promise((r) => server.close(() => r())));
  return { url: `http://127.0.0.1:${server.address().port}/ingest`, got };
}

test("problem report and diagnostics connection: kept locally, then delivered; the transfer code's QR", async () => {
  const collector = await startCollector();
  const page = await start();
  await page.getByRole("button", { name: "Настройки" }).click();
  const section = page.locator('[data-section="diag"]');
  await section.getByText("Отправка диагностики выключена").waitFor(WAIT);

  // Delivery off: the report is kept on this computer.
  await section.locator('[data-act="issue-open"]').click();
  const issue = page.locator(".issue-dialog");
  await issue.locator('[data-act="issue-send"]').click();
  await issue.getByText("это поле обязательно").waitFor(WAIT);
  assert.ok(!page.calls.includes("ReportIssue"), "nothing is sent without a description");
  await issue.locator('textarea[name="symptom"]').fill("Кнопка печати не отвечает");
  await issue.locator('textarea[name="steps"]').fill("Нажал печать");
  await issue.locator('[data-act="issue-send"]').click();
  await issue.getByText("только на этом компьютере").waitFor(WAIT);
  assert.match(await issue.locator(".issue-result").textContent(), /кодом \S+/);
  assert.equal(await issue.locator('textarea[name="symptom"]').inputValue(), "");
  await issue.getByRole("button", { name: "Сообщить ещё" }).click();
  await issue.locator(".issue-result").waitFor({ state: "hidden", ...WAIT });
  await issue.getByRole("button", { name: "Закрыть" }).click();

  // Connecting this device with a transfer code; the trial reaches the collector.
  const token = "e2e-secret-token-7f3a";
  const code = Buffer.from(JSON.stringify({ url: collector.url, token })).toString("base64");
  await section.locator('[data-act="diag-open"]').click();
  const diag = page.locator(".diag-dialog");
  await diag.getByText("Отправка диагностики выключена").waitFor(WAIT);
  await diag.locator('[data-act="diag-import"]').click();
  await diag.getByText("Вставьте код переноса").waitFor(WAIT);
  await diag.locator('textarea[name="diag_code"]').fill(code);
  await diag.locator('[data-act="diag-import"]').click();
  await diag.locator(".ok-line", { hasText: "Подключено" }).waitFor(WAIT);
  await diag.getByText("Отправка диагностики включена").waitFor(WAIT);
  assert.ok(collector.got.some((r) => r.auth === "Bearer " + token), "the trial reached the collector");
  await diag.locator('[data-act="diag-probe"]').click();
  await diag.locator(".ok-line", { hasText: "дошёл" }).waitFor(WAIT);

  // The code as text and as a QR code; read back from a screenshot.
  await diag.locator('[data-act="diag-code"]').click();
  const qr = diag.locator(".qr-box svg");
  await qr.waitFor(WAIT);
  assert.equal(await qr.locator("path").count(), 1);
  const shown = await diag.locator("textarea.diag-code").inputValue();
  const png = join(artefacts(), "e2e-diag-qr.png");
  await diag.locator(".qr-box").screenshot({ path: png });
  const read = execFileSync("zbarimg", ["--raw", "-q", png]).toString("utf8").replace(/\n$/, "");
  assert.equal(read, shown);
  // Hidden again, the code is gone from the page.
  await diag.locator('[data-act="diag-code"]').click();
  await qr.waitFor({ state: "detached", ...WAIT });
  const leftover = await page.evaluate((c) => document.documentElement.outerHTML.includes(c) || [...document.querySelectorAll("input, textarea")].some((el) => el.value.includes(c)), shown);
  assert.equal(leftover, false);
  assert.ok(!page.logged.some((l) => l.includes(shown) || l.includes(token)), "the code never reaches the console");
  await diag.getByRole("button", { name: "Закрыть" }).click();
  await section.getByText("Отправка диагностики включена").waitFor(WAIT);

  // Delivery on: the report goes to the developers.
  await section.locator('[data-act="issue-open"]').click();
  await issue.locator('textarea[name="symptom"]').fill("Окно не закрывается");
  await issue.locator('[data-act="issue-send"]').click();
  await issue.getByText("Отправлено разработчикам").waitFor(WAIT);
  await waitFor(() => collector.got.some((r) => r.body.includes("Окно не закрывается")), "the report at the collector");
  assert.ok(!program.stderr().includes(token), "the token never reaches the program's log");
  assert.deepEqual(page.errors, []);
});

/** Closes the diagnostics dialog and files a problem report; its result line once shown. */
async function reportIssue(page, section, diag, symptom) {
  await diag.getByRole("button", { name: "Закрыть" }).click();
  await section.locator('[data-act="issue-open"]').click();
  const issue = page.locator(".issue-dialog");
  await issue.locator('textarea[name="symptom"]').fill(symptom);
  await issue.locator('[data-act="issue-send"]').click();
  const result = issue.locator(".issue-result");
  await result.waitFor(WAIT);
  return result;
}

/** A fresh start whose diagnostics are connected with a transfer code; the dialog stays open. */
async function connectDiagnostics(code) {
  const page = await start();
  await page.getByRole("button", { name: "Настройки" }).click();
  const section = page.locator('[data-section="diag"]');
  await section.locator('[data-act="diag-open"]').click();
  const diag = page.locator(".diag-dialog");
  await diag.locator('[data-act="diag-import"]').click();
  await diag.getByText("Вставьте код переноса").waitFor(WAIT);
  await diag.locator('textarea[name="diag_code"]').fill(code);
  await diag.locator('[data-act="diag-import"]').click();
  await diag.getByText("Отправка диагностики включена").waitFor(WAIT);
  return { page, section, diag };
}

test("a collector with a self-signed certificate: the connection check names the certificate, as the problem report does", async () => {
  // A loopback HTTPS collector whose certificate nobody vouches for.
  const dir = mkdtempSync(join(tmpdir(), "quorel-selfsigned-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")], { stdio: "ignore" });
  const server = createTlsServer({ key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) }, (req, res) => res.writeHead(200).end("{}"));
  server.on("tlsClientError", () => {});
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  stopLater.push(() => new Promise((r) => server.close(() => r())));
  const code = Buffer.from(JSON.stringify({ url: `https://127.0.0.1:${server.address().port}/ingest`, token: "e2e-token-self-signed" })).toString("base64");

  const { page, section, diag } = await connectDiagnostics(code);
  const failed = diag.locator(".err-line");
  await failed.waitFor(WAIT);
  assert.match(await failed.textContent(), /сертификат сборщика не прошёл проверку/);
  await diag.locator('[data-act="diag-probe"]').click();
  await diag.locator(".err-line", { hasText: "сертификат" }).waitFor(WAIT);
  const probe = await failed.textContent();
  assert.doesNotMatch(probe, /Нет связи/);
  const result = await reportIssue(page, section, diag, "Печать зависает");
  assert.match(await result.textContent(), /сертификат сборщика не прошёл проверку/);
  assert.deepEqual(page.errors, []);
});

test("problem report with delivery set up but the collector out of reach: kept here, never called sent", async () => {
  // A port nothing listens on any more.
  const gone = createServer();
  await new Promise((r) => gone.listen(0, "127.0.0.1", r));
  const port = gone.address().port;
  await new Promise((r) => gone.close(() => r()));
  const code = Buffer.from(JSON.stringify({ url: `http://127.0.0.1:${port}/ingest`, token: "e2e-token-out-of-reach" })).toString("base64");

  const { page, section, diag } = await connectDiagnostics(code);
  const result = await reportIssue(page, section, diag, "Печать зависает");
  assert.equal(await result.getAttribute("data-delivery"), "later");
  const text = await result.textContent();
  assert.match(text, /сохранено на этом компьютере; пока не отправлено/);
  assert.doesNotMatch(text, /Отправлено разработчикам/);
  // libcurl's own words stay out of the sentence (at most a detail under it).
  assert.deepEqual((await latinWords(page)).filter((w) => w.includes("issue")), []);
  assert.deepEqual(page.errors, []);
});
