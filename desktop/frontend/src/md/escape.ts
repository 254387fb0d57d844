const ENTITIES: ReadonlyArray<[string, string]> = [
  ["&", "&amp;"],
  ["<", "&lt;"],
  [">", "&gt;"],
  ['"', "&quot;"],
  ["'", "&#039;"],
];

export function escHtml(s: string): string {
  // Split and join: far cheaper than a global replace when the text is full of them.
  for (const [ch, entity] of ENTITIES) if (s.includes(ch)) s = s.split(ch).join(entity);
  return s;
}

/** Shortens a value in the middle, keeping its last path or word segment where it fits. */
export function shortenMiddle(value: string, max: number): string {
  if (value.length <= max) return value;
  if (max <= 8) return value.slice(0, max - 1) + "…";
  const budget = max - 1;
  const cut = Math.max(value.lastIndexOf("/"), value.lastIndexOf("\\"), value.lastIndexOf(" "));
  const last = cut >= 0 ? value.slice(cut) : "";
  if (last && last.length <= budget * 0.45 && budget - last.length >= 6) return value.slice(0, budget - last.length) + "…" + last;
  const head = Math.floor(budget * 0.6);
  return value.slice(0, head) + "…" + value.slice(value.length - (budget - head));
}
