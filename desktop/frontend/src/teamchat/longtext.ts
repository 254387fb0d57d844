// What a long text costs the team-chat page: a field lays its whole text out
// on every change (a megabyte takes Chromium seconds, one long word far
// longer), so a text past FIELD_CHARS is held beside the field, not in it;
// and the size past which the program refuses a message.

/** The longest text the composer's field holds; a longer one is held beside it. */
export const FIELD_CHARS = 16_000;
/** The largest message text, in UTF-8 bytes (the program refuses larger ones). */
export const SEND_LIMIT = 1 << 20;
/** What is said of a text over SEND_LIMIT, in the program's own words. */
export const TOO_LARGE = "Сообщение больше 1 МиБ — такой текст отправьте файлом";

/** The text's size in UTF-8 bytes (a lone surrogate counts as the 3 bytes of U+FFFD), counted natively. */
export function utf8Length(text: string): number {
  return new Blob([text]).size;
}

/** Whether the text is over the send limit, counted only when it can be. */
export function overLimit(text: string): boolean {
  return text.length > SEND_LIMIT / 3 && utf8Length(text) > SEND_LIMIT;
}

/** The start of a long text for a one-line preview: its first line, at most `max` characters. */
export function previewLine(text: string, max = 160): string {
  const nl = text.indexOf("\n");
  let end = Math.min(nl < 0 ? text.length : nl, max);
  const c = text.charCodeAt(end - 1);
  if (end < text.length && c >= 0xd800 && c <= 0xdbff) end--;
  return text.slice(0, end) + (end < text.length ? "…" : "");
}
