import { test } from "node:test";
import assert from "node:assert/strict";
import { fromStored, newMsg } from "../../src/chat/model";
import { applyMarks, markOf } from "../../src/chat/turn-marks";

const call = (id: string, name: string) => ({ id, type: "function", function: { name, arguments: "{}" } });

test("a stopped answer keeps its stop and steering lines when read back from the store", () => {
  // As shown when the user pressed stop: a chat command before the turn is the page's own.
  const user = newMsg("user", "собери отчёт");
  const answer = newMsg("assistant", "Начинаю", { done: true, stopped: true, steers: [{ text: "только за май" }, { text: "без графиков", missed: true }] });
  const shown = [newMsg("user", "привет"), newMsg("assistant", "Привет!", { done: true }), newMsg("user", "/help", { local: true }), newMsg("assistant", "Команды…", { local: true, done: true }), user, answer];
  const mark = markOf(shown, answer)!;
  assert.deepEqual(mark, { n: 2, text: "собери отчёт", stopped: true, steers: [{ text: "только за май" }, { text: "без графиков", missed: true }] });

  const stored = fromStored([
    { role: "user", content: "привет" },
    { role: "assistant", content: "Привет!" },
    { role: "user", content: "собери отчёт\n\n--- Attached files ---\n…" },
    { role: "assistant", content: "", tool_calls: [call("a", "read")] },
    { role: "tool", tool_call_id: "a", content: "данные" },
  ]);
  const back = applyMarks(stored, [mark]);
  assert.equal(back.length, 4);
  assert.equal(back[1].stopped, undefined, "the earlier answer is untouched");
  assert.equal(back[3].stopped, true);
  assert.deepEqual(back[3].steers, mark.steers);
  assert.deepEqual(back[3].toolCalls!.map((c) => c.id), ["a"]);
});

test("marks that no longer fit the stored session are ignored; a turn without a stored answer gets one", () => {
  const stored = fromStored([
    { role: "user", content: "первый" },
    { role: "assistant", content: "Ответ." },
    { role: "user", content: "второй" },
  ]);
  const cases = [
    { name: "another text at the place", mark: { n: 1, text: "другой", stopped: true }, want: [undefined, undefined] },
    { name: "a place past the end", mark: { n: 3, text: "третий", stopped: true }, want: [undefined, undefined] },
    { name: "a failed turn stored without its answer", mark: { n: 2, text: "второй", stopped: true, error: "Сервис модели недоступен." }, want: [undefined, true] },
  ];
  for (const c of cases) {
    const back = applyMarks(stored.map((m) => ({ ...m })), [c.mark]);
    const answers = back.filter((m) => m.role === "assistant");
    assert.deepEqual([answers[0]?.stopped, answers[1]?.stopped], c.want, c.name);
    if (c.mark.error) {
      assert.equal(back[3].role, "assistant", c.name);
      assert.equal(back[3].error, c.mark.error, c.name);
    }
  }
  const plain = newMsg("assistant", "Готово.", { done: true });
  assert.equal(markOf([newMsg("user", "x"), plain], plain), null, "a plain answer needs no mark");
});
