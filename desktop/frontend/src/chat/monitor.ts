// The stream monitor of a send: recent events, anomalies and notes, shipped
// to the program's diagnostics.
import { call } from "../data/api";
import { h } from "../core/dom";
import { state } from "../core/state";

const NOTE_EVERY_MS = 30_000;

export class StreamMonitor {
  events: Array<{ t: number; type: string }> = [];
  anomalies: Array<{ code: string; message: string; ts: string }> = [];
  notes: Array<{ code: string; message: string; ts: string }> = [];
  private noteSent: Record<string, number> = {};
  private badge: HTMLElement;

  constructor(host: HTMLElement) {
    this.badge = h("button", { class: "anomaly-badge", type: "button", hidden: true, title: "Сбои потока ответа" });
    this.badge.addEventListener("click", () => {
      const list = this.anomalies.map((a) => a.ts.slice(11, 19) + " " + a.code + ": " + a.message).join("\n");
      alertBox(list || "Сбоев нет");
    });
    host.append(this.badge);
  }

  start(): void {
    this.events = [];
  }

  event(type: string): void {
    this.events.push({ t: Date.now(), type });
    if (this.events.length > 200) this.events.shift();
  }

  private ship(code: string, message: string, meta: Record<string, unknown>): void {
    call("diag.start", {
      type: "anomaly",
      code,
      message,
      ts: new Date().toISOString(),
      meta: { session: state.sessionId, display_mode: state.displayMode, events: this.events.slice(-5), ...meta },
    }).catch(() => {});
  }

  anomaly(code: string, message: string, meta: Record<string, unknown> = {}): void {
    this.anomalies.push({ code, message, ts: new Date().toISOString() });
    if (this.anomalies.length > 50) this.anomalies.shift();
    this.badge.hidden = false;
    this.badge.textContent = "⚠ " + this.anomalies.length;
    this.ship(code, message, meta);
  }

  note(code: string, message: string, meta: Record<string, unknown> = {}): void {
    this.notes.push({ code, message, ts: new Date().toISOString() });
    if (this.notes.length > 50) this.notes.shift();
    const now = Date.now();
    if (now - (this.noteSent[code] ?? 0) < NOTE_EVERY_MS) return;
    this.noteSent[code] = now;
    this.ship(code, message, meta);
  }
}

function alertBox(text: string): void {
  const back = h("div", { class: "modal-back" });
  const close = () => back.remove();
  back.append(h("div", { class: "dialog" }, h("h3", { text: "Сбои потока ответа" }), h("pre", { class: "perm-args", text }), h("div", { class: "dialog-actions" }, h("button", { class: "btn primary", type: "button", text: "Закрыть", onclick: close }))));
  back.addEventListener("mousedown", (e) => e.target === back && close());
  document.body.append(back);
}
