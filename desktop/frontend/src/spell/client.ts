// The page's side of the spell checker: one worker, made on first use.
import type { SpellError } from "./words";

let worker: Worker | null = null;
let seq = 0;
const waiting = new Map<number, { resolve: (v: Record<string, unknown>) => void; reject: (e: Error) => void }>();

function ask(msg: Record<string, unknown>): Promise<Record<string, unknown>> {
  if (!worker) {
    worker = new Worker("/spellcheck/spell-worker.js");
    worker.onmessage = (e: MessageEvent<Record<string, unknown>>) => {
      const w = waiting.get(e.data.id as number);
      if (!w) return;
      waiting.delete(e.data.id as number);
      if (typeof e.data.error === "string") w.reject(new Error(e.data.error));
      else w.resolve(e.data);
    };
    worker.onerror = () => {
      for (const w of waiting.values()) w.reject(new Error("проверка орфографии недоступна"));
      waiting.clear();
      worker?.terminate();
      worker = null;
    };
  }
  const id = ++seq;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker!.postMessage({ ...msg, id });
  });
}

/** The misspelt words of a text, each with up to 5 suggestions. */
export async function checkText(text: string): Promise<SpellError[]> {
  const r = await ask({ op: "check", text });
  return (r.errors as SpellError[]) ?? [];
}

/** Up to 8 suggestions for one word; empty when the word is right. */
export async function suggestWord(word: string): Promise<{ correct: boolean; suggestions: string[] }> {
  const r = await ask({ op: "suggest", word });
  return { correct: !!r.correct, suggestions: (r.suggestions as string[]) ?? [] };
}
