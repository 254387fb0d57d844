import { test } from "node:test";
import assert from "node:assert/strict";
import { fromStored, workOutcome } from "../../src/chat/model";

const call = (id: string, name: string) => ({ id, type: "function", function: { name, arguments: "{}" } });

test("a stored turn of several model rounds is one assistant entry; internal notes are never shown", () => {
  const shown = fromStored([
    { role: "user", content: "посчитай" },
    { role: "assistant", content: "Смотрю файлы.", reasoning_content: "план", tool_calls: [call("a", "read")], usage: { output_tokens: 5 }, elapsed_ms: 800, cost: 0.001 },
    { role: "tool", tool_call_id: "a", content: "файл" },
    { role: "user", content: "заметка агента", internal: true },
    { role: "assistant", content: "", reasoning_content: "ещё", tool_calls: [call("b", "grep"), call("c", "list")] },
    { role: "tool", tool_call_id: "b", content: "найдено" },
    { role: "tool", tool_call_id: "c", content: "список" },
    { role: "assistant", content: "Итог: 42.", usage: { output_tokens: 9 }, elapsed_ms: 2500, cost: 0.0042 },
    { role: "user", content: "спасибо" },
    { role: "assistant", content: "Пожалуйста." },
  ]);
  assert.deepEqual(shown.map((m) => [m.role, m.content]), [
    ["user", "посчитай"],
    ["assistant", "Итог: 42."],
    ["user", "спасибо"],
    ["assistant", "Пожалуйста."],
  ]);
  const turn = shown[1];
  assert.deepEqual(turn.toolCalls!.map((c) => c.id), ["a", "b", "c"]);
  assert.deepEqual(turn.outputs, { a: "файл", b: "найдено", c: "список" });
  assert.equal(turn.reasoning, "план\nещё");
  // The footer's figures: the turn's last answer carries the whole turn's.
  assert.deepEqual(turn.usage, { output_tokens: 9 });
  assert.equal(turn.elapsedMs, 2500);
  assert.equal(turn.cost, 0.0042);
  assert.equal(shown[3].elapsedMs, undefined, "an answer of an older version has no figures");
  assert.equal(turn.srcIndex, 7, "the entry forks after its last round");
  assert.equal(turn.done, true);
});

test("a stored call refused before it ran reads as a refusal, in Russian", () => {
  const shown = fromStored([
    { role: "user", content: "удали всё" },
    { role: "assistant", content: "", tool_calls: [call("r", "bash"), call("ok", "read")] },
    { role: "tool", tool_call_id: "r", content: "Tool bash rejected by permission policy" },
    { role: "tool", tool_call_id: "ok", content: "Tool bash rejected by permission policy, said the file" },
    { role: "assistant", content: "Не вышло." },
  ]);
  const turn = shown[1];
  assert.deepEqual(turn.toolStatus, { r: "refused", ok: "done" });
  assert.equal(turn.outputs!.r, "Вызов отклонён: разрешения не было, инструмент не запускался.");
  assert.equal(turn.outputs!.ok, "Tool bash rejected by permission policy, said the file");
});

test("a finished turn's mark: refused or failed only when no call ran to the end", () => {
  const cases: Array<[string[], string]> = [
    [[], "done"],
    [["refused"], "refused"],
    [["failed"], "failed"],
    [["refused", "failed"], "failed"],
    [["refused", "skipped"], "refused"],
    [["skipped"], "done"],
    [["failed", "done"], "done"],
  ];
  for (const [statuses, want] of cases) {
    const toolCalls = statuses.map((_, i) => ({ id: "c" + i, function: { name: "bash", arguments: "{}" } }));
    const toolStatus = Object.fromEntries(statuses.map((s, i) => ["c" + i, s]));
    assert.equal(workOutcome({ toolCalls, toolStatus }), want, statuses.join(","));
  }
});
