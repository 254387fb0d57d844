// Texts of the viewer and of exports: pure functions.
import { counted } from "../core/plural";

/** Characters of a long text shown in the window; the rest is saved to a file. */
export const SHOWN_CHARS = 4000;

/** The text as shown: at most SHOWN_CHARS characters and a note. */
export function shownText(text: string): { shown: string; cut: boolean } {
  if (text.length <= SHOWN_CHARS) return { shown: text, cut: false };
  return { shown: text.slice(0, SHOWN_CHARS) + "\n\n[Показаны первые " + SHOWN_CHARS + " из " + counted(text.length, ["символа", "символов", "символов"]) + "]", cut: true };
}

/** "quorel-" and the session's name made safe for a file name. */
export function sessionFileName(name: string): string {
  return "quorel-" + (name || "session").replace(/[^\p{L}\p{N}_-]+/gu, "_") + ".json";
}
