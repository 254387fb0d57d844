// Steering a running turn: a text typed during a turn goes into it, and the
// page shows it only once the program confirmed it (a line in the answer's
// work block). A text the turn did not take goes back to the send queue.
import { state } from "../core/state";
import { toast } from "../ui/dialogs";
import { newMsg, type Msg } from "./model";
import type { StreamMonitor } from "./monitor";
import type { MessageList } from "./render";

const STEER_OBSERVE_MS = 30_000;

// What happened to a text the turn did not take, by where it waits now. A stop
// pauses the queue: nothing goes out until the user sends it.
const STEER_BACK = {
  leftover: {
    next: "Уточнение не успело в текущий ход — отправлю его следующим сообщением.",
    paused: "Ход остановлен, уточнение в него не попало. Оно ждёт в очереди, пока вы не нажмёте «Отправить сейчас».",
  },
  rejected: {
    next: "Уточнение не отправлено — оно в очереди.",
    paused: "Уточнение не отправлено — оно ждёт в очереди, пока вы не нажмёте «Отправить сейчас».",
  },
} as const;

export type SteerVerdict = "ack" | "leftover" | "rejected";

export interface SteeringHooks {
  list: MessageList;
  monitor: StreamMonitor;
  /** Sends the steer frame; throws when there is no stream. */
  send(sid: string, text: string): Promise<void>;
  liveEntry(): Msg | undefined;
  thinkingEntry(): Msg | undefined;
  /** Keeps what the store will not hold of the answer. */
  remember(m: Msg): void;
  /**
   * Puts a text the turn did not take into the send queue of its session (and
   * sends it when nothing runs). Says whether it goes out next or waits in a
   * paused queue.
   */
  giveBack(text: string, missed: boolean, sid: string): "next" | "paused";
}

export class Steering {
  private readonly steers: Array<{ text: string; sid: string; settled: boolean; timer: ReturnType<typeof setTimeout> }> = [];
  private readonly verdicts: Array<{ text: string; verdict: string; at: number }> = [];

  constructor(private readonly hooks: SteeringHooks) {}

  /** Sends `text` into the running turn of the shown session. */
  async steer(text: string): Promise<void> {
    const sid = state.sessionId;
    const entry = {
      text,
      sid,
      settled: false,
      timer: setTimeout(() => {
        if (!entry.settled) this.hooks.monitor.anomaly("steer_no_outcome", "no outcome for a steer within 30 s");
      }, STEER_OBSERVE_MS),
    };
    this.steers.push(entry);
    try {
      await this.hooks.send(sid, text);
    } catch {
      this.settle(text, "rejected");
    }
  }

  /** At every turn end: what the shown session's turn did not confirm goes back. */
  settleLeftovers(): void {
    for (const s of this.steers) {
      if (!s.settled && s.sid === state.sessionId) this.settle(s.text, "leftover");
    }
  }

  settle(text: string, verdict: SteerVerdict): void {
    const { list } = this.hooks;
    const msgs = list.msgs;
    const s = this.steers.find((x) => x.text === text && !x.settled);
    if (verdict === "ack") {
      if (!s && this.verdicts.some((v) => v.text === text && v.verdict === "ack")) return;
      if (s) {
        s.settled = true;
        clearTimeout(s.timer);
      }
      this.record(text, "ack");
      const target = this.hooks.liveEntry() ?? [...msgs].reverse().find((m) => m.role === "assistant");
      if (target) {
        // A replayed ack of a line the page already put back from its storage adds nothing.
        if (!s && target.steers?.some((x) => x.text === text)) return;
        (target.steers ??= []).push({ text });
        list.addSteerLine(target, text, false);
        this.hooks.remember(target);
      } else {
        const m = newMsg("assistant", "", { steers: [{ text }] });
        const th = this.hooks.thinkingEntry();
        list.msgs.splice(th ? msgs.indexOf(th) : msgs.length, 0, m);
        list.render();
        this.hooks.remember(m);
      }
      return;
    }
    if (verdict === "leftover" && !s && this.verdicts.some((v) => v.text === text && v.verdict === "leftover")) return;
    // A replayed leftover (after a reload) of a line the page already shows as missed was given back before.
    if (!s && [...msgs].some((m) => m.role === "assistant" && m.steers?.some((x) => x.text === text && x.missed))) return;
    if (s) {
      s.settled = true;
      clearTimeout(s.timer);
    }
    this.record(text, verdict);
    const target = [...msgs].reverse().find((m) => m.role === "assistant" && m.steers?.some((x) => x.text === text));
    if (target) {
      for (const x of target.steers!) if (x.text === text) x.missed = true;
      list.redraw(target);
      this.hooks.remember(target);
    }
    const where = this.hooks.giveBack(text, verdict === "leftover", s?.sid ?? state.sessionId);
    toast(STEER_BACK[verdict === "leftover" ? "leftover" : "rejected"][where]);
  }

  private record(text: string, verdict: string): void {
    const now = Date.now();
    this.verdicts.push({ text, verdict, at: now });
    const cutoff = now - 60_000;
    while (this.verdicts.length && (this.verdicts.length > 20 || this.verdicts[0].at < cutoff)) this.verdicts.shift();
  }
}
