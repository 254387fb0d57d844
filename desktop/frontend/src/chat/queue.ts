// Texts waiting for the end of the running answer, shown above the composer.
import { h } from "../core/dom";
import { icon } from "../core/icons";
import type { Attachment } from "./model";

export interface QueueItem {
  text: string;
  files: Attachment[];
  missed?: boolean;
}

export class SendQueue {
  items: QueueItem[] = [];
  paused = false;

  constructor(
    private strip: HTMLElement,
    private hooks: { giveBack(text: string): void; sendNow(): void },
  ) {}

  push(item: QueueItem): void {
    this.items.push(item);
    this.draw();
  }

  shift(): QueueItem | undefined {
    const it = this.items.shift();
    this.draw();
    return it;
  }

  draw(): void {
    this.strip.replaceChildren();
    this.items.forEach((it, i) => {
      const text = it.text.replace(/\s+/g, " ");
      const remove = h("button", { class: "icon-btn small", type: "button", title: "Убрать из очереди", "aria-label": "Убрать из очереди" }, icon("close"));
      remove.addEventListener("click", () => {
        this.items.splice(i, 1);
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
    });
    if (this.items.length && this.paused)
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
