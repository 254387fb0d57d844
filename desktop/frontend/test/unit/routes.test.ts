import { test } from "node:test";
import assert from "node:assert/strict";
import { ROUTES, routeOf } from "../../src/data/routes";
import { matchRequest, fillTemplate } from "../../src/data/route-match";

test("the route table: one row per logical method, 153 of them", () => {
  assert.equal(ROUTES.length, 153);
  assert.equal(new Set(ROUTES.map((r) => r.key)).size, 153);
  const bound = ROUTES.filter((r) => r.op);
  // 129 rows of the contract plus checkpoints, restore, fork, chat commands, the team-chat file
  // pieces as bytes, a team-chat message's whole text, the contacts' file state and the workspace
  // trust bound by the program.
  assert.equal(bound.length, 141);
  assert.equal(new Set(bound.map((r) => r.op)).size, 139);
  for (const r of bound) assert.match(r.op!, /^[A-Z][A-Za-z]+$/, r.key);
  assert.equal(routeOf("chat.stop")?.op, "KillSession");
  assert.equal(routeOf("export.open")?.op, "RevealInExplorer");
  assert.equal(routeOf("chat.stream")?.stream, "chat");
  assert.deepEqual([routeOf("export.file")?.raw, routeOf("export.file")?.binary], [true, true]);
});

test("requests map to logical methods and positional arguments", () => {
  const cases: Array<[string, string, string, unknown, string | null, unknown[]?]> = [
    ["PATCH", "/api/sessions/abc", "", { name: "x" }, "sessions.update", ["abc", { name: "x" }]],
    ["POST", "/api/teamchat/drafts/approve", "?id=7", undefined, "teamchat.draftApprove", ["7"]],
    ["POST", "/api/teamchat/drafts/reject", "?id=a%20b", {}, "teamchat.draftReject", ["a b", {}]],
    ["GET", "/api/sessions", "?archived=1&x=y", undefined, "sessions.list", [{ archived: "1", x: "y" }]],
    ["GET", "/api/sessions", "", undefined, "sessions.list", []],
    ["DELETE", "/api/sessions/s%2F1", "", undefined, "sessions.delete", ["s/1"]],
    ["POST", "/api/sessions/abc/restore", "", { turn_id: "t1" }, "sessions.restore", ["abc", { turn_id: "t1" }]],
    ["get", "/api/sessions/abc/checkpoints", "", undefined, "sessions.checkpoints", ["abc"]],
    // The kill address serves two methods; the first row wins.
    ["POST", "/api/sessions/abc/kill", "", undefined, "sessions.kill", ["abc"]],
    // Stream, raw and chat routes are never taken by the shim.
    ["POST", "/api/chat", "", {}, null],
    ["GET", "/api/export-file/a.docx", "", undefined, null],
    ["GET", "/api/ocr-text/a", "", undefined, null],
    ["GET", "/ws", "", undefined, null],
    // A path parameter matches exactly one segment.
    ["GET", "/api/sessions/a/b", "", undefined, null],
    ["PUT", "/api/sessions", "", {}, null],
    ["POST", "/api/teamchat/drafts/approve", "", undefined, null],
  ];
  for (const [method, path, search, body, key, args] of cases) {
    const m = matchRequest(method, path, search, body);
    assert.equal(m?.route.key ?? null, key, `${method} ${path}${search}`);
    if (key) assert.deepEqual(m!.args, args, `${method} ${path}${search}`);
  }
});

test("filling a template for the web side", () => {
  assert.deepEqual(fillTemplate("/api/sessions/{id}/fork", ["a b", { n: 1 }]), { path: "/api/sessions/a%20b/fork", rest: [{ n: 1 }] });
  assert.deepEqual(fillTemplate("/api/teamchat/drafts/approve?id={id}", [7]), { path: "/api/teamchat/drafts/approve?id=7", rest: [] });
});
