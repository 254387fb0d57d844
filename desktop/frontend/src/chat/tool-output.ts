// Tool output: cleaned, then shown as a diff card, a structured view,
// Markdown or plain text.

export interface CleanOutput {
  text: string;
  fullPath: string;
  omitted: number;
}

const ANSI_RE = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)/g;

export function cleanToolOutput(raw: string): CleanOutput {
  let s = String(raw ?? "").replace(/^\n+/, "").replace(ANSI_RE, "");
  let fullPath = "";
  let omitted = 0;
  s = s.replace(/\[full output:\s*([^\]]+?)\]/gi, (_, p: string) => {
    fullPath = p.replace(/\s+[—–-]\s*use read to view it\.?\s*$/i, "").trim();
    return "";
  });
  s = s.replace(/\[\.\.\.\s*(\d+)\s*chars omitted\s*\.\.\.\]/gi, (_, n: string) => {
    omitted = Number(n);
    return "";
  });
  const fencedDiff = /```diff\n[+-]/.test(s) || /^```\w*\n[+-]/.test(s.trim());
  if (!fencedDiff) {
    if (/^Output:/m.test(s) && /^Stderr:/m.test(s)) {
      s = s.replace(/^```\w*\s*$/gm, "").replace(/^Stderr:\s*$/m, "-- stderr --").replace(/^Output:\s*$/m, "");
    } else {
      const m = /^\s*```[\w-]*\n([\s\S]*?)\n```\s*$/.exec(s);
      if (m) s = m[1];
    }
  }
  s = s.replace(/\n{3,}/g, "\n\n").trim();
  return { text: s, fullPath, omitted };
}

export type OutputShape =
  | { kind: "diff"; diff: string; rest: string }
  | { kind: "json"; value: unknown }
  | { kind: "table"; rows: string[][] }
  | { kind: "kv"; pairs: Array<[string, string]> }
  | { kind: "markdown" }
  | { kind: "plain"; collapsed: boolean };

function splitTable(text: string): string[][] | null {
  const lines = text.split("\n").filter((l) => l.trim());
  if (lines.length < 2) return null;
  let best: { d: string; n: number } | null = null;
  for (const d of ["\t", "|", ","]) {
    const n = lines[0].split(d).length;
    if (n >= 2 && (!best || n > best.n)) best = { d, n };
  }
  if (!best) return null;
  const rows = lines.map((l) => {
    const cells = l.split(best!.d).map((c) => c.trim());
    return best!.d === "|" ? cells.filter((c, i) => !(c === "" && (i === 0 || i === cells.length - 1))) : cells;
  });
  const width = rows[0].length;
  if (width < 2 || !rows.slice(1).some((r) => r.length === width)) return null;
  return rows;
}

/**
 * The shape of a cleaned output. A preview cut in the middle (or spilled to a
 * file) is no longer whole JSON or a whole table, so it is shown as text.
 */
export function outputShape(c: CleanOutput): OutputShape {
  if (c.omitted > 0 || c.fullPath) {
    const t = c.text.trim();
    return { kind: "plain", collapsed: t.split("\n").length > 6 || t.length > 300 };
  }
  return shapeOf(c.text);
}

export function shapeOf(text: string): OutputShape {
  const diff = /```diff\n([+-][\s\S]*?)```/.exec(text) ?? /^```\w*\n([+-][\s\S]*?)```/.exec(text);
  if (diff) return { kind: "diff", diff: diff[1], rest: text.replace(diff[0], "").trim() };
  const t = text.trim();
  if ((t.startsWith("{") && t.endsWith("}")) || (t.startsWith("[") && t.endsWith("]"))) {
    try {
      return { kind: "json", value: JSON.parse(t) };
    } catch {
      /* not JSON */
    }
  }
  const rows = splitTable(t);
  if (rows) return { kind: "table", rows };
  const lines = t.split("\n").filter((l) => l.trim());
  const kv = lines.map((l) => /^\s*([^:=\s][^:=]{0,40}?)\s*[:=]\s*(.*)$/.exec(l)).filter(Boolean) as RegExpExecArray[];
  if (lines.length >= 2 && kv.length >= 2 && kv.length * 2 >= lines.length) return { kind: "kv", pairs: kv.map((m) => [m[1], m[2]]) };
  if (/^#{1,6}\s/m.test(t) || /^\s*([-*+]|\d+[.)])\s/m.test(t) || /\*\*[^*]+\*\*/.test(t)) return { kind: "markdown" };
  return { kind: "plain", collapsed: t.split("\n").length > 6 || t.length > 300 };
}
