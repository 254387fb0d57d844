// A number with a noun in Russian: which of the three forms it takes, by the
// language's own rules (Intl.PluralRules), for every count the page shows.

/** The forms for one, few and many: "контакт", "контакта", "контактов". */
export type Forms = readonly [one: string, few: string, many: string];

const rules = new Intl.PluralRules("ru");

/** Which form a number takes: 0 one, 1 few, 2 many; a fraction takes "few" ("1,5 минуты"). */
export function pluralForm(n: number): 0 | 1 | 2 {
  const rule = rules.select(Math.abs(n));
  return rule === "one" ? 0 : rule === "few" || rule === "other" ? 1 : 2;
}

/** The word in the form the number asks for. */
export function plural(n: number, forms: Forms): string {
  return forms[pluralForm(n)];
}

/** The number and the word: "21 контакт"; `shown` is the number as written (grouped, say). */
export function counted(n: number, forms: Forms, shown: string = String(n)): string {
  return shown + " " + plural(n, forms);
}
