import { test } from "node:test";
import assert from "node:assert/strict";
import { checkable, replaceAt, replaceWholeWord, soundAlikeVariants, targetLang, wordAt } from "../../src/spell/words";
import { sessionFileName, shownText } from "../../src/attach/viewer-text";

test("a correction replaces whole words only", () => {
  assert.equal(replaceWholeWord("превед, мир! Превед превед2 преведы превед", "превед", "привет"), "привет, мир! Превед превед2 преведы привет");
  assert.equal(replaceWholeWord("a.b a+b", "a.b", "x"), "x a+b");
});

test("words begin with a letter; one-letter words are never checked", () => {
  assert.deepEqual(checkable("я 2abc don't 5 ok").map((w) => w.word), ["abc", "don't", "ok"]);
  assert.deepEqual(wordAt("привет мир", 8), { word: "мир", start: 7, end: 10 });
  assert.equal(replaceAt("abc def", 4, 7, "xyz"), "abc xyz");
});

test("translation goes into Russian for English fields and the English setting", () => {
  assert.equal(targetLang("en", "ru"), "ru");
  assert.equal(targetLang("ru+en", "en"), "ru");
  assert.equal(targetLang("ru+en", "ru"), "en");
});

test("the text viewer shows 4000 characters of a long text; session file names are safe", () => {
  const r = shownText("x".repeat(10_000));
  assert.ok(r.cut);
  assert.ok(r.shown.startsWith("x".repeat(4000) + "\n\n"));
  assert.ok(r.shown.includes("4000 из 10000"));
  assert.equal(sessionFileName("Отчёт: 1/2 *q*"), "quorel-Отчёт_1_2_q_.json");
  assert.equal(sessionFileName(""), "quorel-session.json");
});

test("sound-alike spellings swap one or two confusable letters", () => {
  const v = soundAlikeVariants("превед");
  assert.ok(v.includes("привет"));
  assert.ok(v.includes("превет"));
  assert.ok(!v.includes("превед"));
  assert.deepEqual(soundAlikeVariants("мну"), []);
});
