// The conversation as the chat view shows it.

export interface ToolCall {
  id: string;
  type?: string;
  function: { name: string; arguments: string };
}

export interface Attachment {
  name: string;
  type: string;
  data: string;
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
  usage?: { input_tokens?: number; output_tokens?: number };
  elapsedMs?: number;
  cost?: number;
  truncated?: boolean;
  steers?: Array<{ text: string; missed?: boolean }>;
  notice?: string;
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
}

function textOf(c: unknown): string {
  if (typeof c === "string") return c;
  if (Array.isArray(c)) return c.map((p) => (p && typeof p === "object" && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : "")).join("");
  return "";
}

/** The stored session's messages as view entries; tool results join their assistant entry. */
export function fromStored(messages: StoredMessage[]): Msg[] {
  const out: Msg[] = [];
  messages.forEach((m, i) => {
    if (m.role === "user") out.push(newMsg("user", textOf(m.content), { srcIndex: i, files: m.files }));
    else if (m.role === "assistant") {
      const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
      const status: Record<string, string> = {};
      for (const c of calls) status[c.id] = "done";
      out.push(newMsg("assistant", textOf(m.content), { srcIndex: i, reasoning: m.reasoning || m.reasoning_content || "", toolCalls: calls, toolStatus: status, outputs: {}, done: true }));
    } else if (m.role === "tool") {
      const owner = [...out].reverse().find((x) => x.role === "assistant" && x.toolCalls?.some((c) => c.id === m.tool_call_id));
      if (owner && m.tool_call_id) owner.outputs![m.tool_call_id] = textOf(m.content);
    }
  });
  // Consecutive assistant steps of one turn read as one answer.
  const merged: Msg[] = [];
  for (const m of out) {
    const prev = merged[merged.length - 1];
    if (prev && prev.role === "assistant" && m.role === "assistant" && (prev.toolCalls?.length ?? 0) > 0) {
      prev.content = [prev.content, m.content].filter(Boolean).join("\n\n");
      prev.reasoning = [prev.reasoning, m.reasoning].filter(Boolean).join("\n\n");
      prev.toolCalls = [...(prev.toolCalls ?? []), ...(m.toolCalls ?? [])];
      Object.assign(prev.toolStatus!, m.toolStatus);
      Object.assign(prev.outputs!, m.outputs);
      prev.srcIndex = m.srcIndex;
    } else merged.push(m);
  }
  return merged;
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
