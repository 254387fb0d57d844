import { test } from "node:test";
import assert from "node:assert/strict";
import { mergeCommitted, toPcm16, levelOf, walkResults, recogniserLang } from "../../src/chat/dictation";

test("the committed text only grows", () => {
  const cases: Array<[string, string, string]> = [
    ["abc", "ab", "abc"],
    ["abc", "abd", "abd"],
    ["ab", "abc", "abc"],
    ["abcd", "xy", "abcd"],
    ["abc", "", "abc"],
  ];
  for (const [cur, next, want] of cases) assert.equal(mergeCommitted(cur, next), want, `${cur} + ${next}`);
});

test("samples become clamped 16-bit PCM", () => {
  assert.deepEqual([...toPcm16([0, 1, -1, 0.5, -0.5, 2, -2])], [0, 32767, -32768, 16383, -16384, 32767, -32768]);
  assert.equal(levelOf(new Uint8Array(512).fill(128)), 0);
  assert.equal(levelOf(new Uint8Array([0, 255, 0, 255])), 1);
});

test("finals commit once; a later event with the same finals adds only its new tail", () => {
  const first = [
    { isFinal: true, transcript: "привет" },
    { isFinal: true, transcript: " мир" },
    { isFinal: false, transcript: "как де" },
  ];
  const a = walkResults(first, 0);
  assert.deepEqual(a, { added: "привет мир ", count: 2, tail: "как де" });
  const b = walkResults([...first.slice(0, 2), { isFinal: false, transcript: "как дела" }], a.count);
  assert.deepEqual(b, { added: "", count: 2, tail: "как дела" });
  assert.equal(recogniserLang("auto"), "ru-RU");
  assert.equal(recogniserLang("zh"), "zh-CN");
});
