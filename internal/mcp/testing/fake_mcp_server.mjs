// A small MCP server written the way Node servers often are: strings cut by
// UTF-16 length, so an answer may end inside an emoji. Line-delimited JSON-RPC
// 2.0 on stdin/stdout; one tool, "cut", whose answer and description each end
// in a lone surrogate (JSON.stringify writes it as a \ud83d escape).
import { createInterface } from "node:readline";

const cut = (text) => text.slice(0, text.length - 1);
const send = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  const reply = (result) => send({ jsonrpc: "2.0", id: msg.id, result });
  switch (msg.method) {
    case "initialize":
      reply({
        protocolVersion: msg.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: "fake-node", version: "1" },
      });
      break;
    case "tools/list":
      reply({
        tools: [
          {
            name: "cut",
            description: cut("Shortens a text 😀"),
            inputSchema: { type: "object", properties: {} },
          },
        ],
      });
      break;
    case "tools/call":
      reply({ content: [{ type: "text", text: cut("smile 😀") }] });
      break;
    default:
      send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "method not found" } });
  }
});
