import { test } from "node:test";
import assert from "node:assert/strict";
import { siteHref } from "../../src/ui/contact-links";

test("a contact's site links over http or https only; a bare site gets https", () => {
  const cases: Array<[string, string | null]> = [
    ["tver.example", "https://tver.example"],
    ["www.gov.ru/contacts", "https://www.gov.ru/contacts"],
    ["сайт.рф", "https://сайт.рф"],
    ["http://x.ru", "http://x.ru"],
    ["HTTPS://x.ru/a?b=1", "HTTPS://x.ru/a?b=1"],
    ["javascript:alert(1)", null],
    ["JavaScript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["mailto:a@b.ru", null],
    ["//evil.example", null],
    ["http:/x.ru", null],
    ["  ", null],
    ["просто текст", null],
  ];
  for (const [site, href] of cases) assert.equal(siteHref(site), href, site);
});
