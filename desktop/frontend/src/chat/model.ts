// The conversation as the chat view shows it.
import { t as translate } from "../core/i18n";

export interface ToolCall {
  id: string;
  type?: string;
  function: { name: string; arguments: string };
}

export interface Attachment {
  name: string;
  type: string;
  data: string;
  /** The file itself, which goes to the program as it is. */
  file?: Blob;
}

export interface Msg {
  key: number;
  role: "user" | "assistant" | "thinking";
  content: string;
  reasoning?: string;
  files?: Attachment[];
  toolCalls?: ToolCall[];
  toolStatus?: Record<string, string>;
  outputs?: Record<string, string>;
  done?: boolean;
  stopped?: boolean;
  error?: string;
  errorHint?: boolean;
  /** The technical line under the error: what the core reported. */
  errorDetail?: string;
  usage?: { input_tokens?: number; output_tokens?: number };
  elapsedMs?: number;
  cost?: number;
  truncated?: boolean;
  steers?: Array<{ text: string; missed?: boolean }>;
  notice?: string;
  /** Shown only here: the store never holds it (a chat command and its answer). */
  local?: boolean;
  /** Position of the message in the stored session, when known. */
  srcIndex?: number;
}

let nextKey = 1;

export function newMsg(role: Msg["role"], content = "", extra: Partial<Msg> = {}): Msg {
  return { key: nextKey++, role, content, ...extra };
}

interface StoredMessage {
  role?: string;
  content?: unknown;
  reasoning?: string;
  reasoning_content?: string;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  name?: string;
  files?: Attachment[];
  internal?: boolean;
  usage?: { input_tokens?: number; output_tokens?: number };
  elapsed_ms?: number;
  /** The turn's cost in US dollars, as its footer showed it. */
  cost?: number;
}

function textOf(c: unknown): string {
  if (typeof c === "string") return c;
  if (Array.isArray(c)) return c.map((p) => (p && typeof p === "object" && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : "")).join("");
  return "";
}

const REFUSED_RE = /^Tool \S+ rejected by permission policy$/;

/**
 * The stored session's messages as view entries: one assistant entry per turn.
 * The first assistant message after a user message opens the turn's entry and
 * every further model round of the turn is merged into it; a user message the
 * agent marked internal is left out without ending the turn; tool results join
 * the entry that made the call.
 */
export function fromStored(messages: StoredMessage[]): Msg[] {
  const out: Msg[] = [];
  let turn: Msg | null = null;
  messages.forEach((m, i) => {
    if (m.role === "user") {
      if (m.internal) return;
      out.push(newMsg("user", textOf(m.content), { srcIndex: i, files: m.files }));
      turn = null;
    } else if (m.role === "assistant") {
      const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
      const reasoning = m.reasoning_content || m.reasoning || "";
      const content = textOf(m.content);
      if (!turn) {
        const status: Record<string, string> = {};
        for (const c of calls) status[c.id] = "done";
        turn = newMsg("assistant", content, { srcIndex: i, reasoning, toolCalls: [...calls], toolStatus: status, outputs: {}, done: true, usage: m.usage, elapsedMs: m.elapsed_ms, cost: m.cost });
        out.push(turn);
        return;
      }
      const t: Msg = turn;
      for (const c of calls) {
        t.toolCalls!.push(c);
        t.toolStatus![c.id] = "done";
      }
      if (reasoning) t.reasoning = ((t.reasoning ? t.reasoning + "\n" : "") + reasoning).trim();
      // A later round's text replaces the earlier one; a round of calls alone keeps it.
      if (content && content !== t.content) t.content = content;
      // The turn's figures are kept on its last answer: the latest ones count.
      if (m.usage) t.usage = m.usage;
      if (m.elapsed_ms) t.elapsedMs = m.elapsed_ms;
      if (m.cost) t.cost = m.cost;
      t.srcIndex = i;
    } else if (m.role === "tool") {
      const owner = [...out].reverse().find((x) => x.role === "assistant" && x.toolCalls?.some((c) => c.id === m.tool_call_id));
      if (owner && m.tool_call_id && owner.outputs![m.tool_call_id] === undefined) {
        const text = textOf(m.content);
        // The model's note of a call refused before it ran is shown as the refusal.
        if (REFUSED_RE.test(text)) {
          owner.toolStatus![m.tool_call_id] = "refused";
          owner.outputs![m.tool_call_id] = translate("tool.refusedText");
        } else owner.outputs![m.tool_call_id] = text;
      }
    }
  });
  return out;
}

/** A user message as one short line: no Markdown syntax, code as a blank, links as their text. */
export function pinText(text: string): string {
  const s = text
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[*_~`#>|]+/g, "")
    .replace(/\s+/g, " ")
    .trim();
  return s.length > 120 ? s.slice(0, 120) + "..." : s;
}

/**
 * How a finished turn's work ended: "failed" or "refused" when none of its
 * tool calls ran to the end and one failed or was refused (a failure first),
 * else "done".
 */
export function workOutcome(m: Pick<Msg, "toolCalls" | "toolStatus">): "done" | "refused" | "failed" {
  const statuses = (m.toolCalls ?? []).map((c) => m.toolStatus?.[c.id] ?? "done");
  if (!statuses.length || statuses.some((s) => s !== "refused" && s !== "failed" && s !== "skipped")) return "done";
  if (statuses.includes("failed")) return "failed";
  return statuses.includes("refused") ? "refused" : "done";
}
