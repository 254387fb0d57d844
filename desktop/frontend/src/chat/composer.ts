// The composer: the message field with its send, stop and queue buttons, the
// attachments waiting to go with the next message, and the busy look a
// running turn gives it.
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import type { Attachment } from "./model";
import { AttachmentTray } from "../attach/tray";

export interface ComposerHooks {
  /** Enter or the send button. */
  enter(): void;
  stop(): void;
  /** The queue button: the text goes after the running answer. */
  queue(): void;
}

export class Composer {
  readonly input: HTMLTextAreaElement;
  readonly sendBtn: HTMLButtonElement;
  readonly stopBtn: HTMLButtonElement;
  readonly queueBtn: HTMLButtonElement;
  /** Attachments waiting for the next message. */
  files: Attachment[] = [];
  /** Files attached and what was read from them. */
  readonly tray: AttachmentTray;

  constructor(host: HTMLElement, hooks: ComposerHooks) {
    this.input = h("textarea", { id: "composer-input", class: "composer-input", rows: "1", placeholder: t("composer.placeholder"), "aria-label": "Сообщение", spellcheck: "true", lang: "ru" }) as HTMLTextAreaElement;
    this.sendBtn = h("button", { class: "btn primary send-btn", type: "button", "aria-label": t("composer.send"), title: t("composer.send") }, icon("send")) as HTMLButtonElement;
    this.stopBtn = h("button", { class: "btn stop-btn", type: "button", "aria-label": t("composer.stop"), title: t("composer.stop"), hidden: true }, icon("stop")) as HTMLButtonElement;
    this.queueBtn = h("button", { class: "btn ghost queue-btn", type: "button", "aria-label": t("composer.queue"), title: t("composer.queue"), hidden: true }, icon("queue")) as HTMLButtonElement;
    const box = h("div", { class: "composer" }, this.input, this.queueBtn, this.stopBtn, this.sendBtn);
    host.append(box);
    this.tray = new AttachmentTray(host, box);
    box.insertBefore(this.tray.pickButton(), this.input);
    this.tray.onChange = (files) => (this.files = files);

    this.input.addEventListener("input", () => this.autosize());
    this.watchWidth();
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        hooks.enter();
      }
    });
    this.sendBtn.addEventListener("click", () => hooks.enter());
    this.stopBtn.addEventListener("click", () => hooks.stop());
    this.queueBtn.addEventListener("click", () => hooks.queue());
  }

  get text(): string {
    return this.input.value.trim();
  }

  /** Puts `text` into the field (empty clears it). */
  set(text: string): void {
    this.input.value = text;
    this.autosize();
  }

  /** The waiting attachments, handed over once. */
  takeFiles(): Attachment[] {
    return this.takeMessage("").files;
  }

  /** The message with what was read from the attachments, and the files that go with it. */
  takeMessage(text: string): { text: string; files: Attachment[] } {
    if (!this.files.length) return { text, files: [] };
    return this.tray.take(text);
  }

  focus(): void {
    this.input.focus();
  }

  autosize(): void {
    this.input.style.height = "auto";
    this.input.style.height = Math.min(this.input.scrollHeight, 240) + "px";
  }

  setSending(on: boolean): void {
    this.stopBtn.hidden = !on;
    this.queueBtn.hidden = !on;
    this.sendBtn.disabled = on;
    this.sendBtn.hidden = on;
    this.sending = on;
    this.fitPlaceholder();
    document.body.classList.toggle("turn-running", on);
  }

  private sending = false;

  /**
   * The field's hint: the whole one where it fits on the field's one line,
   * else its first sentence (a wrapped hint would be cut by the field).
   */
  private fitPlaceholder(): void {
    const [whole, short] = this.sending ? [t("composer.placeholderBusy"), t("composer.placeholderBusyShort")] : [t("composer.placeholder"), t("composer.placeholderShort")];
    const s = getComputedStyle(this.input);
    const room = this.input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const g = (measure ??= document.createElement("canvas").getContext("2d"));
    if (!g) return void (this.input.placeholder = whole);
    g.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const text = room > 0 && g.measureText(whole).width > room ? short : whole;
    if (this.input.placeholder !== text) this.input.placeholder = text;
  }

  /** Keeps the hint fitting as the field's width changes. */
  watchWidth(): void {
    new ResizeObserver(() => this.fitPlaceholder()).observe(this.input);
  }
}

let measure: CanvasRenderingContext2D | null | undefined;
