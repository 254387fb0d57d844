// The spell checker's worker: builds the Russian and English Hunspell
// dictionaries once, then answers checks of texts and suggestions for words.
import nspell from "nspell";
import { checkable, langOf, MAX_SUGGESTIONS, MAX_WORD_SUGGESTIONS, soundAlikeVariants, type SpellError } from "./words";

interface Checker {
  correct(w: string): boolean;
  suggest(w: string): string[];
}

let ready: Promise<Record<"ru" | "en", Checker>> | null = null;

async function fetchText(path: string): Promise<string> {
  const res = await fetch(path);
  if (!res.ok) throw new Error("словарь " + path + ": HTTP " + res.status);
  return res.text();
}

async function load(name: string): Promise<Checker> {
  const [aff, dic] = await Promise.all([fetchText("/spellcheck/" + name + ".aff"), fetchText("/spellcheck/" + name + ".dic")]);
  return nspell(aff, dic) as Checker;
}

function checkers(): Promise<Record<"ru" | "en", Checker>> {
  if (!ready) {
    ready = Promise.all([load("ru_RU"), load("en_US")]).then(([ru, en]) => ({ ru, en }));
    ready.catch(() => (ready = null));
  }
  return ready;
}

/** Sound-alike spellings the dictionary knows first, then the checker's own. */
function suggestions(c: Record<"ru" | "en", Checker>, w: string, max: number): string[] {
  const lang = langOf(w);
  const out: string[] = [];
  if (lang === "ru") {
    const upper = w[0] !== w[0].toLowerCase();
    for (const v of soundAlikeVariants(w)) if (c.ru.correct(v)) out.push(upper ? v[0].toUpperCase() + v.slice(1) : v);
  }
  for (const s of c[lang].suggest(w)) if (!out.includes(s)) out.push(s);
  return out.slice(0, max);
}

function accepted(c: Record<"ru" | "en", Checker>, w: string): boolean {
  return c.ru.correct(w) || c.en.correct(w);
}

self.onmessage = async (e: MessageEvent<{ id: number; op: string; text?: string; word?: string }>) => {
  const { id, op } = e.data;
  try {
    const c = await checkers();
    if (op === "check") {
      const errors: SpellError[] = [];
      for (const w of checkable(e.data.text ?? "")) {
        if (accepted(c, w.word)) continue;
        errors.push({ ...w, suggestions: suggestions(c, w.word, MAX_SUGGESTIONS) });
      }
      postMessage({ id, errors });
    } else if (op === "suggest") {
      const w = e.data.word ?? "";
      const ok = [...w].length < 2 || accepted(c, w);
      postMessage({ id, correct: ok, suggestions: ok ? [] : suggestions(c, w, MAX_WORD_SUGGESTIONS) });
    } else postMessage({ id, ready: true });
  } catch (err) {
    postMessage({ id, error: String((err as Error)?.message ?? err) });
  }
};
