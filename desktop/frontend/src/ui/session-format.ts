// Pure helpers of the session list: the meta line of a row, the preview of the
// last request, what a deletion answer offers, and the context gauge.
import type { SessionSummary } from "../core/state";
import { t, tn } from "../core/i18n";

export interface SessionRow extends SessionSummary {
  last_user_message?: string;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Day, month, hours and minutes of a moment: "14.12 21:05". */
export function stamp(d: Date): string {
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** Time since a moment, in the list's short words. */
export function ago(then: number, now: number): string {
  const s = Math.max(0, Math.floor((now - then) / 1000));
  if (s < 10) return t("ago.now");
  if (s < 60) return tn("ago.seconds", s);
  const m = Math.floor(s / 60);
  if (m < 60) return tn("ago.minutes", m);
  const h = Math.floor(m / 60);
  if (h < 24) return tn("ago.hours", h);
  const d = Math.floor(h / 24);
  if (d < 7) return tn("ago.days", d);
  return new Date(then).toLocaleDateString("ru-RU", { day: "numeric", month: "short" });
}

const time = (v?: string) => {
  const n = v ? Date.parse(v) : NaN;
  return Number.isFinite(n) ? n : NaN;
};

/** The branch label of a forked session: names the parent when known. */
export function branchLabel(parentName: string | undefined): string {
  return parentName ? `ветка от «${parentName}»` : "ветка";
}

/** The meta line under a row's name. */
export function metaLine(r: SessionRow, now: number, parentName?: string): string {
  const created = time(r.created_at);
  const changed = time(r.updated_at);
  const parts: string[] = [];
  if (Number.isFinite(created)) parts.push("созд. " + stamp(new Date(created)));
  const since = Number.isFinite(changed) ? changed : created;
  if (Number.isFinite(since)) parts.push("правка " + ago(since, now));
  if ((r.message_count ?? 0) > 0) parts.push("сообщ. " + r.message_count);
  if (r.parent_id || parentName) parts.push(branchLabel(parentName));
  return parts.join(" · ");
}

/** The last request as a one-line preview in «» quotes, or "" without one. */
export function preview(text: string | undefined): string {
  const s = (text ?? "").replace(/\s+/g, " ").trim();
  if (!s) return "";
  const chars = [...s];
  return "«" + (chars.length > 60 ? chars.slice(0, 60).join("") + "…" : s) + "»";
}

export type DeleteOutcome = { kind: "neutral" } | { kind: "gone" } | { kind: "undo"; ms: number };

/** What the answer of a deletion lets the page offer. */
export function deleteOutcome(answer: { undo_window_seconds?: unknown } | null | undefined): DeleteOutcome {
  const v = answer?.undo_window_seconds;
  if (v === undefined || v === null || typeof v !== "number" || !Number.isFinite(v)) return { kind: "neutral" };
  if (v <= 0) return { kind: "gone" };
  return { kind: "undo", ms: Math.floor(v) * 1000 };
}

export const CONTEXT_LIMIT = 180_000;

interface SizedMessage {
  content?: unknown;
  usage?: { output_tokens?: number };
}

function textOf(c: unknown): string {
  if (typeof c === "string") return c;
  if (Array.isArray(c)) return c.map((p) => (p && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : "")).join("");
  return "";
}

/** Estimated tokens of a session: a quarter of its UTF-8 bytes, or the output tokens when larger. */
export function estimateTokens(messages: readonly SizedMessage[]): number {
  const enc = new TextEncoder();
  let sum = 0;
  for (const m of messages) {
    const est = Math.ceil(enc.encode(textOf(m.content)).length / 4);
    sum += Math.max(est, Number(m.usage?.output_tokens ?? 0) || 0);
  }
  return sum;
}

/** The gauge's percentage and level for an estimate. */
export function gauge(tokens: number): { pct: number; level: "" | "warn" | "danger"; compacting: boolean } {
  const pct = Math.min(100, (tokens / CONTEXT_LIMIT) * 100);
  return { pct, level: pct > 95 ? "danger" : pct > 80 ? "warn" : "", compacting: tokens >= CONTEXT_LIMIT };
}

/** A version 4 UUID made by the page. */
export function uuid4(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = [...b].map((v) => v.toString(16).padStart(2, "0")).join("");
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}
