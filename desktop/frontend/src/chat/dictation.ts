// Pure parts of dictation: how the committed text grows, the PCM conversion,
// and how a speech recogniser's result list becomes committed text and tail.

/** The committed text only grows; when neither value extends the other, the longer wins. */
export function mergeCommitted(cur: string, next: string | undefined | null): string {
  if (!next) return cur;
  if (next.startsWith(cur)) return next;
  if (cur.startsWith(next)) return cur;
  return next.length >= cur.length ? next : cur;
}

/** Float samples to 16-bit signed PCM, truncated and clamped. */
export function toPcm16(input: ArrayLike<number>): Int16Array {
  const out = new Int16Array(input.length);
  for (let i = 0; i < input.length; i++) {
    const v = input[i];
    const s = Math.trunc(v < 0 ? v * 32768 : v * 32767);
    out[i] = Math.max(-32768, Math.min(32767, s));
  }
  return out;
}

/** Level of the analyser's time-domain bytes: RMS around 128, scaled, times 4, at most 1. */
export function levelOf(bytes: ArrayLike<number>): number {
  if (!bytes.length) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i] - 128) / 128;
    sum += v * v;
  }
  return Math.min(1, Math.sqrt(sum / bytes.length) * 4);
}

export interface RecResult {
  isFinal: boolean;
  transcript: string;
}

/**
 * Walks a recogniser's results from the first one not yet committed: finals are
 * appended (each followed by a blank) and advance the count; the rest form the tail.
 */
export function walkResults(results: ArrayLike<RecResult>, committedCount: number): { added: string; count: number; tail: string } {
  let added = "";
  let count = committedCount;
  let tail = "";
  for (let i = committedCount; i < results.length; i++) {
    const r = results[i];
    if (r.isFinal && i === count) {
      added += r.transcript.trim() + " ";
      count = i + 1;
    } else if (!r.isFinal) tail += r.transcript;
  }
  return { added, count, tail: tail.trim() };
}

/** The recogniser's language for the voice setting. */
export function recogniserLang(setting: string): string {
  return setting === "zh" ? "zh-CN" : setting === "en" ? "en-US" : "ru-RU";
}
