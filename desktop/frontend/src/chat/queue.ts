// Texts waiting for the end of the running answer, shown above the composer.
// Each text belongs to the session it was written in: the strip shows, and
// the page sends, only the texts of the session on screen. A stop pauses the
// queue of its session alone.
import { h } from "../core/dom";
import { icon } from "../core/icons";
import type { Attachment } from "./model";

export interface QueueItem {
  text: string;
  files: Attachment[];
  missed?: boolean;
  /** The session the text was written in. */
  sid: string;
}

export class SendQueue {
  private all: QueueItem[] = [];
  private pausedIn = new Set<string>();

  constructor(
    private strip: HTMLElement,
    private hooks: { shown(): string; giveBack(text: string): void; sendNow(): void },
  ) {}

  /** The waiting texts of the session on screen, oldest first. */
  get items(): QueueItem[] {
    const sid = this.hooks.shown();
    return this.all.filter((it) => it.sid === sid);
  }

  isPaused(sid: string): boolean {
    return this.pausedIn.has(sid);
  }

  setPaused(sid: string, on: boolean): void {
    if (on) this.pausedIn.add(sid);
    else this.pausedIn.delete(sid);
  }

  push(item: QueueItem): void {
    this.all.push(item);
    this.draw();
  }

  /** Takes the oldest text of the session on screen. */
  shift(): QueueItem | undefined {
    const it = this.items[0];
    if (it) this.all.splice(this.all.indexOf(it), 1);
    this.draw();
    return it;
  }

  draw(): void {
    this.strip.replaceChildren();
    const items = this.items;
    for (const it of items) {
      const text = it.text.replace(/\s+/g, " ");
      const remove = h("button", { class: "icon-btn small", type: "button", title: "Убрать из очереди", "aria-label": "Убрать из очереди" }, icon("close"));
      remove.addEventListener("click", () => {
        const i = this.all.indexOf(it);
        if (i >= 0) this.all.splice(i, 1);
        this.hooks.giveBack(it.text);
        this.draw();
      });
      this.strip.append(
        h(
          "div",
          { class: "queue-item" },
          icon("queue"),
          h("span", { class: "q-text", text: text.length > 48 ? text.slice(0, 48) + "…" : text }),
          it.files.length ? h("span", { class: "muted small", text: "📎 " + it.files.length }) : null,
          it.missed ? h("span", { class: "tag", text: "не успело" }) : null,
          remove,
        ),
      );
    }
    if (items.length && this.isPaused(this.hooks.shown()))
      this.strip.append(
        h(
          "div",
          { class: "queue-item" },
          h("span", { class: "q-text muted", text: "Очередь на паузе" }),
          h("button", { class: "btn small primary", type: "button", text: "Отправить сейчас", onclick: () => this.hooks.sendNow() }),
        ),
      );
  }
}
