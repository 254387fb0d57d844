// A scripted model service on 127.0.0.1 speaking the Anthropic Messages wire
// (POST <base>/messages, server-sent events) that the program's DeepSeek
// client uses. A test scripts a user turn by a marker in its message: reply
// number n answers the request that carries n replies of the model after that
// message, so a retried or repeated request gets the same answer. A reply may
// hold its stream at a gate until the test opens it.
import { createServer } from "node:http";

/** A gate a reply waits at; `open()` lets the stream go on. */
export function gate() {
  let open;
  const reached = {};
  reached.promise = new Promise((r) => (reached.resolve = r));
  const opened = new Promise((r) => (open = r));
  return { open: () => open(), opened, reached: reached.promise, _reach: reached.resolve };
}

/** Reply parts: text pieces (strings), tool calls ({tool, input, id}) and gates. */
export const tool = (name, input, id) => ({ tool: name, input, id });

function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((b) => b && b.type === "text")
    .map((b) => b.text)
    .join("");
}

export async function startFakeModel() {
  const scripts = new Map(); // marker -> array of reply part lists
  const requests = [];
  const unexpected = [];
  let idSeq = 0;

  const server = createServer((req, res) => {
    let raw = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (raw += c));
    req.on("end", () => void answer(req, res, raw));
  });

  async function answer(req, res, raw) {
    if (req.method !== "POST" || !req.url.endsWith("/messages")) {
      res.writeHead(404, { "Content-Type": "application/json" }).end('{"error":{"type":"not_found_error","message":"no such route"}}');
      return;
    }
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const messages = Array.isArray(body.messages) ? body.messages : [];
    // The newest user message that names a script, and the model's replies since.
    let at = -1;
    let marker;
    for (let i = messages.length - 1; i >= 0 && at < 0; i--) {
      if (messages[i].role !== "user") continue;
      const text = textOf(messages[i].content);
      marker = [...scripts.keys()].find((k) => text.includes(k));
      if (marker !== undefined) at = i;
    }
    const round = messages.slice(at + 1).filter((m) => m.role === "assistant").length;
    const record = { headers: req.headers, body, marker, round };
    requests.push(record);
    const parts = marker !== undefined ? scripts.get(marker)[round] : undefined;
    if (!parts) unexpected.push(record);
    await stream(res, parts ?? ["Нет сценария для этого запроса."], body.stream !== false);
  }

  async function stream(res, parts, streamed) {
    let closed = false;
    res.on("close", () => (closed = true));
    const blocks = [];
    if (!streamed) {
      // Not used by the chat turn; answered plainly for completeness.
      const text = parts.filter((p) => typeof p === "string").join("");
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ type: "message", role: "assistant", model: "fake-model", content: [{ type: "text", text }], stop_reason: "end_turn", usage: { input_tokens: 10, output_tokens: 5 } }));
      return;
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    const send = (obj) => {
      if (!closed) res.write(`event: ${obj.type}\ndata: ${JSON.stringify(obj)}\n\n`);
    };
    send({ type: "message_start", message: { id: "msg_" + ++idSeq, type: "message", role: "assistant", model: "fake-model", content: [], usage: { input_tokens: 40, output_tokens: 1 } } });
    let index = -1;
    let open = null; // "text" while a text block is open
    const closeBlock = () => {
      if (open) send({ type: "content_block_stop", index });
      open = null;
    };
    let usedTool = false;
    for (const p of parts) {
      if (closed) return;
      if (typeof p === "string") {
        if (open !== "text") {
          closeBlock();
          index++;
          open = "text";
          send({ type: "content_block_start", index, content_block: { type: "text", text: "" } });
        }
        send({ type: "content_block_delta", index, delta: { type: "text_delta", text: p } });
      } else if (p && p.tool) {
        closeBlock();
        index++;
        usedTool = true;
        const id = p.id ?? "toolu_" + ++idSeq;
        send({ type: "content_block_start", index, content_block: { type: "tool_use", id, name: p.tool, input: {} } });
        const json = JSON.stringify(p.input);
        // The arguments arrive in two pieces, as real services send them.
        const half = Math.floor(json.length / 2);
        send({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: json.slice(0, half) } });
        send({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: json.slice(half) } });
        send({ type: "content_block_stop", index });
      } else if (p && p.opened) {
        // A gate: say it was reached, then hold the stream until it opens.
        p._reach();
        await Promise.race([p.opened, new Promise((r) => res.once("close", r))]);
      } else if (p && typeof p.pause === "number") {
        // A pause between pieces, so that they travel as separate events.
        await new Promise((r) => setTimeout(r, p.pause));
      }
    }
    closeBlock();
    send({ type: "message_delta", delta: { stop_reason: usedTool ? "tool_use" : "end_turn", stop_sequence: null }, usage: { output_tokens: 12 } });
    send({ type: "message_stop" });
    if (!closed) res.end();
  }

  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return {
    /** Base address for DEEPSEEK_BASE_URL: the client posts to <base>/messages. */
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    unexpected,
    /** Scripts the replies of the conversation whose first user message contains `marker`. */
    script(marker, replies) {
      scripts.set(marker, replies);
    },
    requestsFor: (marker) => requests.filter((r) => r.marker === marker),
    close: () =>
      new Promise((r) => {
        server.closeAllConnections?.();
        server.close(() => r());
      }),
  };
}
