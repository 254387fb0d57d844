// A stand-in for the desktop program in page tests: serves the built page on
// 127.0.0.1 and speaks the bridge (bound calls over HTTP, window events over
// one WebSocket) with scripted answers.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".ttf": "font/ttf" };

export async function startFakeRuntime({ dist = process.env.QUOREL_PAGE_DIST, handlers = {} } = {}) {
  const token = randomBytes(32).toString("hex");
  const calls = [];
  const waiters = [];
  const sockets = new Map(); // window -> Set<ws>
  let port = 0;
  const rt = {
    token,
    calls,
    handlers,
    /** Answers for an operation: a value, or a function of the arguments (may throw). */
    on(op, answer) {
      handlers[op] = answer;
      return rt;
    },
    url(window = "main", query = "", withToken = true) {
      return `http://127.0.0.1:${port}/?env=quorel-desktop&window=${window}${query}${withToken ? "#token=" + token : ""}`;
    },
    origin: () => `http://127.0.0.1:${port}`,
    emit(event, data, window = "main") {
      for (const ws of sockets.get(window) ?? []) ws.send(JSON.stringify({ event, data }));
    },
    chat(frame) {
      rt.emit("chat", frame, "main");
    },
    /** Drops every event stream, as a restarting program or a sleeping machine would. */
    dropEvents() {
      for (const set of sockets.values()) for (const ws of set) ws.terminate();
    },
    connected(window = "main") {
      return (sockets.get(window)?.size ?? 0) > 0;
    },
    callsOf(op) {
      return calls.filter((c) => c.op === op);
    },
    waitCall(op, count = 1, timeoutMs = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => rt.callsOf(op).length >= count;
        if (check()) return resolve(rt.callsOf(op)[count - 1]);
        const timer = setTimeout(() => reject(new Error(`no call of ${op} (#${count}); calls: ${calls.map((c) => c.op).join(", ")}`)), timeoutMs);
        waiters.push(() => {
          if (!check()) return false;
          clearTimeout(timer);
          resolve(rt.callsOf(op)[count - 1]);
          return true;
        });
      });
    },
    async waitConnected(window = "main", timeoutMs = 5000) {
      const end = Date.now() + timeoutMs;
      while (!rt.connected(window)) {
        if (Date.now() > end) throw new Error("the page never opened its event stream");
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    close: () => new Promise((r) => { wss.close(); server.closeAllConnections?.(); server.close(() => r()); }),
  };

  const hostOk = (req) => req.headers.host === `127.0.0.1:${port}` && (!req.headers.origin || req.headers.origin === `http://127.0.0.1:${port}`);

  const server = createServer(async (req, res) => {
    if (!hostOk(req)) {
      res.writeHead(403).end();
      return;
    }
    const url = new URL(req.url, "http://x");
    if (url.pathname.startsWith("/__quorel/call/")) {
      if (req.method !== "POST" || req.headers["x-quorel-token"] !== token) {
        res.writeHead(403).end();
        return;
      }
      const op = decodeURIComponent(url.pathname.slice("/__quorel/call/".length));
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const body = Buffer.concat(chunks);
      let args;
      try {
        // A body of bytes is the last argument, after those of the header (as the program takes it).
        if (/^application\/octet-stream\b/i.test(req.headers["content-type"] ?? "")) {
          const head = req.headers["x-quorel-args"];
          args = head === undefined ? [] : JSON.parse(decodeURIComponent(head));
          if (!Array.isArray(args)) throw new Error("not an array");
          args.push(body);
        } else {
          args = JSON.parse(body.toString("utf8"));
        }
      } catch {
        args = null;
      }
      const call = { op, args, at: Date.now() };
      calls.push(call);
      for (let i = waiters.length - 1; i >= 0; i--) if (waiters[i]()) waiters.splice(i, 1);
      let answer;
      const h = handlers[op];
      try {
        const result = typeof h === "function" ? await h(...(args ?? [])) : h;
        answer = h === undefined && !(op in handlers) ? { ok: false, error: "unknown operation " + op } : { ok: true, result: result ?? null };
      } catch (e) {
        answer = { ok: false, error: String(e?.message ?? e), ...(typeof e?.status === "number" ? { status: e.status } : {}) };
      }
      // A result with a Buffer member, or with a long text when the page asks for that, answers as
      // the program does: the answer's JSON without that member, which it names, and then the member
      // as it is; X-Quorel-Head gives the length of the JSON.
      const result = answer.ok && answer.result && typeof answer.result === "object" ? answer.result : {};
      const bytesKey = Object.keys(result).find((k) => Buffer.isBuffer(result[k]));
      const textKey =
        bytesKey === undefined && req.headers["x-quorel-accept"] === "text"
          ? Object.keys(result).find((k) => typeof result[k] === "string" && Buffer.byteLength(result[k]) >= 1 << 20)
          : undefined;
      const key = bytesKey ?? textKey;
      if (key !== undefined) {
        const { [key]: member, ...rest } = result;
        if (textKey !== undefined) call.form = "text";
        const head = Buffer.from(JSON.stringify({ ok: true, result: rest, [textKey !== undefined ? "text" : "bytes"]: key }));
        res.writeHead(200, { "Content-Type": "application/octet-stream", "X-Quorel-Head": String(head.length) }).end(Buffer.concat([head, Buffer.from(member)]));
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(answer));
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, "");
    if (rel.startsWith("..")) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(join(dist, rel));
      res.writeHead(200, { "Content-Type": TYPES[extname(rel)] ?? "application/octet-stream", "Cache-Control": "no-store" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  });

  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has("quorel") ? "quorel" : false),
  });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://x");
    const protos = String(req.headers["sec-websocket-protocol"] ?? "").split(",").map((s) => s.trim());
    if (!hostOk(req) || url.pathname !== "/__quorel/events" || !protos.includes("token." + token)) {
      socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    const win = url.searchParams.get("window") ?? "main";
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (!sockets.has(win)) sockets.set(win, new Set());
      sockets.get(win).add(ws);
      ws.on("close", () => sockets.get(win)?.delete(ws));
    });
  });

  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  port = server.address().port;
  return rt;
}

/** Answers that a freshly installed program would give. */
export function defaultHandlers(over = {}) {
  return {
    Config: { has_api_key: true },
    Providers: [{ name: "deepseek" }],
    PluginsList: [{ id: "team-chat", name: "Командный чат" }],
    ListSessions: [],
    CreateSession: () => ({ id: "s-new-0001", name: "" }),
    GetSession: (id) => ({ id, name: "", messages: [] }),
    SessionCheckpoints: [],
    ResumeTurn: 0,
    DiagPush: { status: "ok" },
    EnterMain: null,
    Quit: null,
    ReportPageVisibility: null,
    ...over,
  };
}
