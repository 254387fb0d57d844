// The stream monitor of a send: recent events, anomalies and notes, shipped
// to the program's diagnostics. Faults of the stream the user lived through
// (a turn that never closed, an answer cut by an error) also show as a small
// counter in the status bar, in the flow of its line so it covers nothing;
// the program's own notes (render timings and the like) go to the
// diagnostics only.
import { call } from "../data/api";
import { h } from "../core/dom";
import { state } from "../core/state";

const NOTE_EVERY_MS = 30_000;
const TITLE = "Сбои потока ответа";

/** What each fault of the stream means to the user. */
const SHOWN: Record<string, string> = {
  no_done_timeout: "Ответ не закончился: поток замолчал, и ход прерван",
  sendbtn_stuck: "Кнопка отправки осталась занятой после ответа",
  steer_no_outcome: "Уточнение к ходу осталось без ответа",
  frame_failed: "Часть ответа не удалось показать",
  error_without_done: "Ответ оборвался ошибкой",
  content_mismatch: "Итоговый текст ответа разошёлся с показанным по ходу",
};

export class StreamMonitor {
  events: Array<{ t: number; type: string }> = [];
  anomalies: Array<{ code: string; message: string; ts: string }> = [];
  notes: Array<{ code: string; message: string; ts: string }> = [];
  private noteSent: Record<string, number> = {};
  private badge: HTMLButtonElement;

  /** `host`: where the counter stands once there is something to count. */
  constructor(private host: () => HTMLElement | null) {
    this.badge = h("button", { class: "anomaly-badge", type: "button", hidden: true, title: TITLE }) as HTMLButtonElement;
    this.badge.addEventListener("click", () => this.showList());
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

  /** A fault of the stream: sent to the diagnostics and counted before the user. */
  anomaly(code: string, message: string, meta: Record<string, unknown> = {}): void {
    this.anomalies.push({ code, message, ts: new Date().toISOString() });
    if (this.anomalies.length > 50) this.anomalies.shift();
    if (!this.badge.isConnected) this.host()?.append(this.badge);
    this.badge.hidden = false;
    this.badge.textContent = "⚠ " + this.anomalies.length;
    this.badge.setAttribute("aria-label", TITLE + ": " + this.anomalies.length);
    this.ship(code, message, meta);
  }

  /** The program's own anomaly (a slow render): sent to the diagnostics, never shown. */
  internal(code: string, message: string, meta: Record<string, unknown> = {}): void {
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

  /** The list of faults: a dialog that closes on its button, its backdrop and Escape. */
  private showList(): void {
    const lines = this.anomalies.map((a) => new Date(a.ts).toLocaleTimeString("ru-RU") + " — " + (SHOWN[a.code] ?? "Сбой потока ответа"));
    const back = h("div", { class: "modal-back" });
    const closeBtn = h("button", { class: "btn primary", type: "button", text: "Закрыть" }) as HTMLButtonElement;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    const close = () => {
      document.removeEventListener("keydown", onKey, true);
      back.remove();
      if (this.badge.isConnected && !this.badge.hidden) this.badge.focus();
    };
    closeBtn.addEventListener("click", close);
    back.append(
      h(
        "div",
        { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": TITLE },
        h("h3", { text: TITLE }),
        h("p", { class: "muted", text: "Сведения записаны в диагностику программы." }),
        h("pre", { class: "perm-args", text: lines.join("\n") || "Сбоев нет" }),
        h("div", { class: "dialog-actions" }, closeBtn),
      ),
    );
    back.addEventListener("mousedown", (e) => e.target === back && close());
    document.addEventListener("keydown", onKey, true);
    document.body.append(back);
    closeBtn.focus();
  }
}
