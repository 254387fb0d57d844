// Question cards of the ask_human tool: side by side, counting down from the
// frame's deadline, closed only by the core's "question_answer" frame.
import { h } from "../core/dom";
import { icon } from "../core/icons";

export interface QuestionRecord {
  question?: string;
  options?: string[];
  default?: string;
  timeout_s?: number;
  deadline_ms?: number;
  text?: string;
  declined?: boolean;
  timed_out?: boolean;
}

interface Card {
  el: HTMLElement;
  q: QuestionRecord;
  timer: ReturnType<typeof setInterval> | 0;
  sent: boolean;
  closed: boolean;
  outcome?: string;
}

export type AnswerSender = (p: { id: string; text: string; declined: boolean }) => Promise<void>;

export class QuestionCards {
  private cards = new Map<string, Card>();

  constructor(private box: HTMLElement, private send: AnswerSender) {}

  request(id: string, q: QuestionRecord): void {
    if (!id || this.cards.has(id)) return;
    const input = h("textarea", { class: "field", rows: "2", placeholder: "Ваш ответ" }) as HTMLTextAreaElement;
    const answerBtn = h("button", { class: "btn primary small", type: "button", text: "Ответить", disabled: true }) as HTMLButtonElement;
    const declineBtn = h("button", { class: "btn ghost small", type: "button", text: "Отказаться отвечать" }) as HTMLButtonElement;
    const count = h("span", { class: "count" });
    const outcome = h("div", { class: "q-outcome", hidden: true });
    const opts = h("div", { class: "q-opts" });
    for (const o of q.options ?? [])
      if (o && o.trim())
        opts.append(
          h("button", {
            class: "btn small ghost",
            type: "button",
            text: o,
            onclick: () => {
              input.value = o;
              input.dispatchEvent(new Event("input"));
              input.focus();
            },
          }),
        );
    const el = h(
      "div",
      { class: "qcard", "data-id": id },
      h("div", { class: "q-title" }, icon("chat"), "Ассистент спрашивает", count),
      h("div", { class: "q-text", text: q.question ?? "" }),
      opts.childElementCount ? opts : null,
      h("div", { class: "q-default", text: q.default ? "Если не ответить: " + q.default : "Если не ответить, ответа не будет" }),
      input,
      h("div", { class: "q-actions" }, declineBtn, answerBtn),
      outcome,
    );
    const card: Card = { el, q, timer: 0, sent: false, closed: false };
    this.cards.set(id, card);
    input.addEventListener("input", () => (answerBtn.disabled = !input.value.trim() || card.sent || card.closed));
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        if (!answerBtn.disabled) void this.answer(id, input.value, false);
      }
    });
    answerBtn.addEventListener("click", () => void this.answer(id, input.value, false));
    declineBtn.addEventListener("click", () => void this.answer(id, "", true));
    this.box.append(el);
    const tick = () => {
      let left = q.deadline_ms ? Math.ceil((q.deadline_ms - Date.now()) / 1000) : 0;
      if (q.timeout_s && q.timeout_s > 0) left = Math.min(left, q.timeout_s);
      left = Math.max(0, left);
      count.textContent = "Осталось " + left + " с";
      count.classList.toggle("urgent", left <= 10);
      if (left === 0 && card.timer) {
        clearInterval(card.timer);
        card.timer = 0;
      }
    };
    tick();
    card.timer = setInterval(tick, 1000);
  }

  private freeze(c: Card, frozen: boolean): void {
    c.el.classList.toggle("frozen", frozen);
    for (const x of c.el.querySelectorAll<HTMLInputElement>("textarea, button")) x.disabled = frozen;
    if (!frozen) {
      const input = c.el.querySelector("textarea")!;
      (c.el.querySelector(".q-actions .primary") as HTMLButtonElement).disabled = !input.value.trim();
    }
  }

  private show(c: Card, text: string, fail = false): void {
    const o = c.el.querySelector<HTMLElement>(".q-outcome")!;
    o.hidden = false;
    o.textContent = text;
    o.classList.toggle("fail", fail);
  }

  async answer(id: string, text: string, declined: boolean): Promise<void> {
    const c = this.cards.get(id);
    if (!c || c.closed || c.sent) return;
    const t = text.trim();
    if (!declined && !t) return;
    c.sent = true;
    this.freeze(c, true);
    this.show(c, "Ответ отправлен");
    try {
      await this.send({ id, text: declined ? "" : t, declined });
    } catch {
      if (!c.outcome && !c.closed) {
        c.sent = false;
        this.freeze(c, false);
        this.show(c, "Ответ не дошёл — попробуйте ещё раз", true);
      }
    }
  }

  /** The core's outcome: the only thing that closes a card. */
  outcome(id: string, q: QuestionRecord): void {
    const c = this.cards.get(id);
    if (!c) return;
    c.closed = true;
    if (c.timer) clearInterval(c.timer);
    c.timer = 0;
    const text = q.declined ? "Человек отказался отвечать" : q.timed_out ? (q.text ? "Срок истёк — применено объявленное умолчание: " + q.text : "Срок истёк — ответа нет") : "Ответ: " + (q.text ?? "");
    c.outcome = text;
    this.freeze(c, true);
    this.show(c, text);
    c.el.querySelector<HTMLElement>(".count")!.textContent = "";
  }

  dismissAll(): void {
    for (const c of this.cards.values()) {
      if (c.timer) clearInterval(c.timer);
      c.el.remove();
    }
    this.cards.clear();
  }
}
