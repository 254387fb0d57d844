import { test } from "node:test";
import assert from "node:assert/strict";
import { counted, plural } from "../../src/core/plural";

test("a number meets a noun in the form Russian asks for", () => {
  const forms = ["контакт", "контакта", "контактов"] as const;
  const cases: Array<[number, string]> = [
    [0, "0 контактов"],
    [1, "1 контакт"],
    [2, "2 контакта"],
    [5, "5 контактов"],
    [11, "11 контактов"],
    [21, "21 контакт"],
    [22, "22 контакта"],
    [25, "25 контактов"],
    [111, "111 контактов"],
  ];
  for (const [n, want] of cases) assert.equal(counted(n, forms), want, String(n));
  // A number shown grouped keeps its form; a fraction takes the form of "few".
  assert.equal(counted(12_342, ["токен", "токена", "токенов"], "12 342"), "12 342 токена");
  assert.equal(plural(1.5, ["минута", "минуты", "минут"]), "минуты");
  assert.equal(plural(-21, forms), "контакт");
});
