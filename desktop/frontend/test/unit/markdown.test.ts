import { test } from "node:test";
import assert from "node:assert/strict";
import { mdToHtml, closeUnclosedConstructs, escHtml, renderDiffCard, renderTerminalCard } from "../../src/md/markdown";
import { shortenMiddle } from "../../src/md/escape";

test("blocks: headers, lists of two kinds, tables, quotes, rules, definitions, tasks", () => {
  const html = mdToHtml("# Итоги\n- a\n- b\n1. x\n2. y\n\n| a | b |\n|---|:-:|\n| 1 |  |\n\n> q\n>> qq\n\n---\nTerm\n: def\n\n- [x] готово");
  assert.match(html, /^<h1>Итоги<\/h1>/);
  assert.match(html, /<ul><li>a<\/li><li>b<\/li><\/ul>\n<ol><li>x<\/li><li>y<\/li><\/ol>/);
  assert.match(html, /<div class="md-table-wrap"><table><thead><tr><th>a<\/th><th>b<\/th><\/tr><\/thead><tbody><tr><td>1<\/td><\/tr>/);
  assert.match(html, /<blockquote>q<br><blockquote>qq<\/blockquote><\/blockquote>/);
  assert.match(html, /<hr>/);
  assert.match(html, /<dl><dt>Term<\/dt><dd>def<\/dd><\/dl>/);
  assert.match(html, /<li class="task"><input type="checkbox" disabled checked> готово<\/li>/);
});

test("prose: glued steps split, dotted identifiers kept, single breaks become paragraphs", () => {
  assert.equal(mdToHtml("Сделано:Шаг 2 проверка"), "<p>Сделано:</p>\n<p>Шаг 2 проверка</p>");
  assert.equal(mdToHtml("Готово.Теперь дальше"), "<p>Готово.</p>\n<p>Теперь дальше</p>");
  assert.equal(mdToHtml("use org.example.Foo here"), "<p>use org.example.Foo here</p>");
  assert.equal(mdToHtml("one\ntwo"), "<p>one</p>\n<p>two</p>");
  assert.equal(mdToHtml("**только жирный**"), "<p><strong>только жирный</strong></p>");
  assert.equal(mdToHtml("`Шаг 2` inline"), "<p><code>Шаг 2</code> inline</p>");
});

test("inline formats in order, escapes, links and footnotes", () => {
  assert.equal(
    mdToHtml("~~s~~ ==m== ***bi*** **b** *i* _j_ `c*d*`"),
    "<p><del>s</del> <mark>m</mark> <strong><em>bi</em></strong> <strong>b</strong> <em>i</em> <em>j</em> <code>c*d*</code></p>",
  );
  assert.equal(mdToHtml("\\*не курсив\\*"), "<p>*не курсив*</p>");
  assert.equal(mdToHtml("2 * 3 * 4"), "<p>2 * 3 * 4</p>");
  for (const bad of ["javascript:alert(1)", "data:text/html,x", "VBScript:x", "JavaScript:void(0)"]) {
    assert.match(mdToHtml(`[x](${bad})`), /<a href="#"/, bad);
    assert.match(mdToHtml(`![x](${bad})`), /<img src="#"/, bad);
  }
  assert.equal(mdToHtml("a[^n] b[^zz]\n\n[^n]: note"), '<p>a<sup class="fn-ref"><a href="#fn-1" id="fnref-1">1</a></sup> b[^zz]</p>\n<div class="footnotes"><hr><ol><li id="fn-1">note <a href="#fnref-1">↩</a></li></ol></div>');
});

test("dangerous HTML is neutralised outside fences and shown as code inside", () => {
  const prose = mdToHtml('hi <script>alert(1)</script> <img src=x onerror="alert(1)"> <iframe src="x"></iframe> <a href="javascript:x">l</a> <svg onload=alert(1)>');
  assert.doesNotMatch(prose, /<script|onerror|<iframe|javascript:|<svg/i);
  assert.match(prose, /&lt;script&gt;\[blocked\]/);
  const fenced = mdToHtml("```html\n<script>alert(1)</script>\n```");
  assert.match(fenced, /<code>&lt;script&gt;alert\(1\)&lt;\/script&gt;<\/code>/);
});

test("fences: unclosed, code cards, long code, diff and terminal cards, pathological input", () => {
  assert.match(mdToHtml("text\n```py\nprint(1)"), /<span class="lang">py<\/span>.*<code>print\(1\)<\/code>/s);
  const long = Array.from({ length: 40 }, (_, i) => "l" + i).join("\n");
  const card = mdToHtml("```ts\n" + long + "\n```");
  assert.match(card, /20 more lines — saved to <a href="#" data-act="expand">full file<\/a>/);
  assert.match(card, /data-full="l0\nl1/);
  assert.match(mdToHtml("```mermaid\ngraph TD\n```"), /<pre class="mermaid-pre">graph TD<\/pre>/);
  const t0 = Date.now();
  const fifty = mdToHtml("`".repeat(50) + " и " + "*".repeat(5000));
  assert.ok(Date.now() - t0 < 1000);
  assert.equal(typeof fifty, "string");
  assert.equal(mdToHtml("\u001b[31mred\u001b[0m \u001b]0;title\u0007ok\u0000"), "<p>red ok</p>");
});

test("diff and terminal cards", () => {
  const d = renderDiffCard("--- a/x.ts\n+++ b/x.ts\nx.ts\n@@ -1 +1 @@\n-old\n+new\n ctx\n+1\n+2\n+3");
  assert.match(d, /<span class="lang">x\.ts<\/span><span class="counts"><span class="a">\+4<\/span> <span class="d">−1<\/span>/);
  assert.match(d, /Show 2 more lines/);
  const t = renderTerminalCard("bash", "npm test -- --grep " + "x".repeat(80) + "\n1\n2\n3\n4\n5\n6\n7");
  assert.match(t, /Show 3 more lines/);
  assert.match(t, /<span class="prompt">›<\/span>1/);
  assert.match(t, /\$ npm test -- --grep x+…x+<\/span>/);
});

test("closing unfinished constructs for the live rendering", () => {
  const cases: Array<[string, string]> = [
    ["это **жирн", "это **жирн**"],
    ["2 * 3 * 4", "2 * 3 * 4"],
    ["```js\nconst a", "```js\nconst a\n```"],
    ["see [a](http://x", "see [a](http://x)"],
    ["a `code", "a `code`"],
    ["**b *i", "**b *i***"],
    ["~~del", "~~del~~"],
    ["* item", "* item"],
    ["done **b**", "done **b**"],
  ];
  for (const [input, want] of cases) assert.equal(closeUnclosedConstructs(input), want, input);
});

test("escaping and shortening in the middle", () => {
  assert.equal(escHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;");
  const path = "/home/user/" + "projects/".repeat(12) + "main.go";
  const s = shortenMiddle(path, 60);
  assert.equal(s.length, 60);
  assert.ok(s.endsWith("…/main.go"));
  assert.equal(shortenMiddle("abcdefghijkl", 6), "abcde…");
  assert.equal(shortenMiddle("short", 60), "short");
});
