import { test } from "node:test";
import assert from "node:assert/strict";
import { toolLabel, shownArgs, formatArgValue, argsFromAction, parseArgs, editDiff, permText, labelTooltip } from "../../src/chat/tools";
import { cleanToolOutput, outputShape, shapeOf } from "../../src/chat/tool-output";

test("tool labels from the main argument", () => {
  const longPath = "/srv/" + "deep/".repeat(23) + "a.go";
  assert.equal(longPath.length, 124);
  const read = toolLabel("read", { path: longPath });
  assert.ok(read.startsWith("Читаю /srv/deep/") && read.endsWith("…/a.go"), read);
  assert.ok(read.length <= "Читаю ".length + 60);
  const cases: Array<[string, Record<string, unknown>, string]> = [
    ["read", {}, "Чтение файла"],
    ["grep", { pattern: "TODO" }, "Ищу «TODO»"],
    ["batch_fetch", { urls: ["a", "b", "c"] }, "Загружаю 3 URL"],
    ["todo", { action: "add" }, "Задачи: добавление"],
    ["todo", { action: "frobnicate" }, "Задачи"],
    ["cron", { action: "remove" }, "Планировщик: удаление"],
    ["team_chat", { action: "send_message", text: "x" }, "Командный чат: отправка сообщения"],
    ["team_chat", { action: "send" }, "Командный чат"],
    ["registry", { action: "search", query: "Алтай" }, "Реестр контактов: поиск"],
    ["cron", {}, "Планировщик"],
    ["memory", { action: "save", text: "x" }, "Память"],
    ["move_file", { src: "a", dst: "b" }, "Перемещаю a"],
    ["bash", { command: "ls -la\nrm x" }, "Выполняю: ls -la …"],
    ["mcp_tool", { path: "x" }, "Инструмент"],
  ];
  for (const [tool, args, want] of cases) assert.equal(toolLabel(tool, args), want, tool);
  assert.equal(labelTooltip({ path: longPath }), longPath);
  assert.equal(labelTooltip({ path: "short" }), "");
});

test("shown arguments and their values", () => {
  assert.deepEqual(shownArgs("read", { path: "a", limit: 5, extra: 1 }), [["path", "a"], ["limit", 5]]);
  assert.deepEqual(shownArgs("mcp_x", { a: 1, b: 2 }), [["a", 1], ["b", 2]]);
  assert.equal(formatArgValue(["first", "x".repeat(30), "third"]), "[3] first, " + "x".repeat(23) + "… …");
  assert.equal(formatArgValue({ a: 1 }), '{"a":1}');
  assert.deepEqual(argsFromAction("grep", "needle"), { pattern: "needle" });
  assert.deepEqual(argsFromAction("custom", "do it"), { command: "do it" });
  assert.deepEqual(argsFromAction("read", '{"path":"x"}'), { path: "x" });
  assert.deepEqual(parseArgs("not json"), { raw: "not json" });
  assert.deepEqual(permText("zap"), { text: "Вызов инструмента: zap", icon: "warn" });
});

test("the permission preview of an edit keeps only the changed lines", () => {
  assert.equal(editDiff("\na\nb\nc\n\n", "a\nB\nc"), "- b\n+ B");
  assert.equal(editDiff("a\r\nb", "a\nb\nc"), "+ c");
});

test("tool output: cleaning and shape", () => {
  const c = cleanToolOutput("\n\u001b[32mok\u001b[0m\n\n\n\nrest [full output: /tmp/out.txt — use read to view it] [...1234 chars omitted...]");
  assert.deepEqual(c, { text: "ok\n\nrest", fullPath: "/tmp/out.txt", omitted: 1234 });
  assert.equal(cleanToolOutput("```\nplain\n```").text, "plain");
  assert.equal(cleanToolOutput("Output:\n```\nout\n```\nStderr:\n```\nerr\n```").text, "out\n\n-- stderr --\nerr");
  assert.equal(shapeOf('[{"a":1},{"b":2}]').kind, "json");
  assert.equal(shapeOf("name\tsize\nx\t1\ny\t2").kind, "table");
  assert.equal(shapeOf("host: a\nport = 80\nother line").kind, "kv");
  assert.equal(shapeOf("# Title\ntext").kind, "markdown");
  assert.deepEqual(shapeOf("a\nb\nc\nd\ne\nf\ng"), { kind: "plain", collapsed: true });
  const d = shapeOf("before\n```diff\n-a\n+b\n```");
  assert.equal(d.kind, "diff");
});

test("the pinned question as one short line", async () => {
  const { pinText } = await import("../../src/chat/model");
  assert.equal(pinText("**Сделай** [отчёт](http://x) по\n```js\ncode\n```\n`файлу`"), "Сделай отчёт по файлу");
  assert.equal(pinText("я".repeat(130)), "я".repeat(120) + "...");
});

test("a JSON output cut in the middle is shown as text, a whole one as structure", () => {
  const rows = Array.from({ length: 60 }, (_, i) => ({ id: i, name: "row-" + i, size: i * 10 }));
  const whole = JSON.stringify(rows, null, 1);
  assert.ok(whole.length > 2000);
  // The program's preview for the page: the head, the omitted count and the tail.
  const cut = whole.slice(0, 1200) + "\n[... " + (whole.length - 2000) + " chars omitted ...]\n" + whole.slice(-800);
  const cases: Array<[string, string, string]> = [
    ["whole", whole, "json"],
    ["cut preview", cut, "plain"],
    ["spilled", whole.slice(0, 1200) + "\n[full output: /tmp/io/c1.txt — use read to view it]", "plain"],
  ];
  for (const [name, raw, kind] of cases) {
    const c = cleanToolOutput(raw);
    assert.equal(outputShape(c).kind, kind, name);
  }
  // The cut preview keeps both of its ends.
  const text = cleanToolOutput(cut).text;
  assert.ok(text.startsWith("[") && text.endsWith("]"));
});
