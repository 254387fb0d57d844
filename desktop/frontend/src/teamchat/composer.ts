// The team-chat composer: the message field with its send and attach buttons,
// @-mentions of the room's members, the typing signal sent while writing and
// the line naming who else is typing, and a file's upload. A text too long
// for the field (pasted, dropped or given back) is held beside it as a card
// that shows its size and start, so the page never lays a megabyte out in a
// field; one over the send limit says so at once.
import { call, callWithBytes } from "../data/api";
import { h, clear } from "../core/dom";
import { icon } from "../core/icons";
import { shownName } from "../core/invisible";
import { toast } from "../ui/dialogs";
import { formatSize, typingLine } from "./format";
import { openFullText } from "./fulltext";
import { FIELD_CHARS, SEND_LIMIT, TOO_LARGE, overLimit, previewLine, utf8Length } from "./longtext";
import { errText, type Room, type RoomState } from "./room";
import { FILE_PIECE, type Sending, type Timeline } from "./timeline";

const TYPING_TTL_MS = 5000;
/** Why a room without a relay takes no file: the direct path carries messages only. */
export const NO_RELAY_FILES = "Файлы в этой комнате не передаются: у неё нет сервера обмена, а прямой путь в локальной сети несёт только сообщения";
const TYPING_EVERY_MS = 2000;

export class Composer {
  /** The field with its buttons. */
  readonly el: HTMLElement;
  /** Who else is typing, under the timeline. */
  readonly typingEl: HTMLElement;
  readonly mentionBox: HTMLElement;
  private input: HTMLTextAreaElement;
  /** A text too long for the field, held beside it as the message; null when none. */
  private held: string | null = null;
  private heldEl: HTMLElement;
  private fileInput: HTMLInputElement;
  private attach: HTMLButtonElement;
  /** Messages written but not yet handed to the program, oldest first. */
  private outgoing: { room: string; text: string; entry: Sending }[] = [];
  private sending = false;
  private typingSentAt = 0;
  private typing = new Map<string, { name: string; timer: ReturnType<typeof setTimeout> }>();
  private upload: { abort: AbortController; fileId: string; card: HTMLElement } | null = null;

  constructor(
    private readonly s: RoomState,
    private readonly timeline: Timeline,
  ) {
    this.typingEl = h("div", { class: "tc-typing small muted", "aria-live": "polite" });
    this.mentionBox = h("ul", { class: "tc-mentions", role: "listbox", hidden: true });
    this.input = h("textarea", { class: "tc-input", rows: 1, placeholder: "Сообщение", "aria-label": "Сообщение" }) as HTMLTextAreaElement;
    const sendBtn = h("button", { class: "icon-btn tc-send", type: "button", title: "Отправить", "aria-label": "Отправить", onclick: () => void this.send() }, icon("send")) as HTMLButtonElement;
    this.fileInput = h("input", { type: "file", hidden: true, class: "tc-file-input" }) as HTMLInputElement;
    this.fileInput.addEventListener("change", () => {
      const f = this.fileInput.files?.[0];
      this.fileInput.value = "";
      if (f) void this.uploadFile(f);
    });
    this.attach = h("button", { class: "icon-btn tc-attach", type: "button", title: "Файл", "aria-label": "Прикрепить файл", onclick: () => this.chooseFile() }, icon("clip")) as HTMLButtonElement;
    this.heldEl = h("div", { class: "tc-held", tabindex: "0", hidden: true, "aria-label": "Длинный текст сообщения" });
    this.heldEl.addEventListener("keydown", (e) => {
      if (e.target === this.heldEl && e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        void this.send();
      }
    });
    this.el = h("div", { class: "tc-composer" }, this.attach, this.fileInput, this.heldEl, this.input, sendBtn);
    this.input.addEventListener("keydown", (e) => this.onKey(e));
    this.input.addEventListener("input", () => this.onInput());
    // A text that would make the field too long never goes into it.
    this.input.addEventListener("paste", (e) => this.insertLong(e, e.clipboardData?.getData("text/plain") ?? ""));
    this.input.addEventListener("beforeinput", (e) => this.insertLong(e, e.data ?? e.dataTransfer?.getData("text/plain") ?? ""));
    // A file dropped on the timeline or the composer goes as a chosen one.
    for (const area of [timeline.el, this.el]) {
      area.addEventListener("dragover", (e) => {
        if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
      });
      area.addEventListener("drop", (e) => {
        const files = [...(e.dataTransfer?.files ?? [])];
        if (!files.length) return;
        e.preventDefault();
        void this.dropped(files);
      });
    }
  }

  /** Dropped files go one after another, each as a chosen file would. */
  private async dropped(files: File[]): Promise<void> {
    if (!this.s.roomId || this.refusesFiles()) return;
    for (const f of files) {
      await this.uploadFile(f);
      if (!this.s.roomId) return;
    }
  }

  /** Another room is opened: nobody is typing in it yet. */
  reset(): void {
    for (const t of this.typing.values()) clearTimeout(t.timer);
    this.typing.clear();
    this.typingSentAt = 0;
    this.paintTyping();
  }

  /** The open room is known: a room without a relay says at the button that it takes no file. */
  showRoom(room: Room | undefined): void {
    const refused = !!room && !room.relay_url;
    this.attach.title = refused ? NO_RELAY_FILES : "Файл";
    this.attach.classList.toggle("tc-attach-off", refused);
  }

  /** Whether the open room is one without a relay (then saying so at once). */
  private refusesFiles(): boolean {
    const room = this.s.rooms.find((r) => r.id === this.s.roomId);
    if (!room || room.relay_url) return false;
    toast(NO_RELAY_FILES, "error", 8000);
    return true;
  }

  private chooseFile(): void {
    if (!this.s.roomId || this.refusesFiles()) return;
    this.fileInput.click();
  }

  closePopovers(): void {
    this.mentionBox.hidden = true;
  }

  /**
   * An insertion that would make the field longer than FIELD_CHARS: the
   * field's text with it goes to the card instead (nothing is laid out).
   */
  private insertLong(e: Event, inserted: string): void {
    if (e.defaultPrevented || !inserted) return;
    const v = this.input.value;
    const from = this.input.selectionStart ?? v.length;
    const to = this.input.selectionEnd ?? from;
    if (v.length - (to - from) + inserted.length <= FIELD_CHARS) return;
    e.preventDefault();
    this.hold(v.slice(0, from) + inserted + v.slice(to));
  }

  /** Holds `text` as the message beside the field, which is emptied and hidden. */
  private hold(text: string): void {
    this.held = text;
    this.input.value = "";
    this.input.hidden = true;
    this.mentionBox.hidden = true;
    const size = utf8Length(text);
    const over = size > SEND_LIMIT;
    const show = h("button", { class: "btn link small", type: "button", text: "Показать полностью", onclick: () => openFullText(text) });
    const drop = h("button", { class: "btn link small tc-held-drop", type: "button", text: "Убрать", onclick: () => this.release(true) });
    this.heldEl.replaceChildren(
      h("div", { class: "tc-held-head small" }, h("span", { class: "tc-held-size", text: "Длинный текст · " + formatSize(size) }), show, drop),
      h("div", { class: "tc-held-line muted small", text: previewLine(text) }),
    );
    if (over) this.heldEl.append(h("div", { class: "tc-held-over small", role: "alert", text: TOO_LARGE }));
    this.heldEl.classList.toggle("over", over);
    this.heldEl.hidden = false;
    this.heldEl.focus();
  }

  /** The held text is let go: the field is back, empty. */
  private release(focus: boolean): void {
    this.held = null;
    this.heldEl.hidden = true;
    this.heldEl.replaceChildren();
    this.input.hidden = false;
    this.autosize();
    if (focus) this.input.focus();
  }

  /** Puts `text` in the field, or beside it when it is too long for it. */
  private setText(text: string): void {
    if (text.length > FIELD_CHARS) {
      this.hold(text);
      return;
    }
    if (this.held !== null) this.release(false);
    this.input.value = text;
    this.autosize();
    this.input.focus();
  }

  /** Takes the field's (or the held) text as the next message; it goes once those before it have gone. */
  private send(): void {
    const text = this.held ?? this.input.value;
    if (!this.s.roomId || !text.trim()) return;
    if (overLimit(text)) {
      toast(TOO_LARGE, "error", 8000);
      return;
    }
    this.outgoing.push({ room: this.s.roomId, text, entry: this.timeline.addSending(this.s.roomId, text) });
    if (this.held !== null) this.release(true);
    this.input.value = "";
    this.autosize();
    this.typingSentAt = 0;
    this.timeline.draw(true);
    void this.sendQueued();
  }

  /** A message taken back comes back to the field, before what is being written there. */
  giveBack(text: string): void {
    const now = this.held ?? this.input.value;
    this.setText(now.trim() ? text + "\n" + now : text);
  }

  /** Sends the waiting messages one after another, in the order they were written. */
  private async sendQueued(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      for (let next = this.outgoing.shift(); next; next = this.outgoing.shift()) {
        try {
          await call("teamchat.send", { room_id: next.room, text: next.text });
          next.entry.sent = true;
          if (next.room === this.s.roomId) await this.timeline.load(true);
        } catch (e) {
          // The message stays shown as not sent; the ones after it still go.
          next.entry.failed = true;
          next.entry.reason = errText(e);
          toast("Не отправлено: " + errText(e), "error");
          this.timeline.draw(true);
        }
      }
    } finally {
      this.sending = false;
    }
  }

  private async uploadFile(file: File): Promise<void> {
    if (!this.s.roomId || this.refusesFiles()) return;
    if (this.upload) {
      toast("Дождитесь конца прошлой передачи", "info");
      return;
    }
    const room = this.s.roomId;
    const abort = new AbortController();
    const progress = h("span", { class: "small muted tc-progress", text: "передача… 0%" });
    const card = h("div", { class: "tc-msg mine first optimistic tc-upload" }, h("div", { class: "tc-bubble" }, h("div", { class: "tc-file-name", text: shownName(file.name) }), progress, h("button", { class: "btn small ghost tc-cancel", type: "button", text: "Отмена", onclick: () => abort.abort() })));
    let fileId = "";
    this.upload = { abort, fileId, card };
    const timeline = this.timeline.el;
    timeline.append(card);
    timeline.scrollTop = timeline.scrollHeight;
    try {
      const init = await call<{ file_id: string }>("teamchat.filesInit", { room_id: room, name: file.name, size: file.size, mime: file.type || "application/octet-stream" });
      fileId = init.file_id;
      this.upload.fileId = fileId;
      // The pieces go one after another (the program appends them in call
      // order), each a slice of the file sent unencoded as the call's body;
      // an empty file sends one empty piece.
      let offset = 0;
      do {
        if (abort.signal.aborted) throw new DOMException("aborted", "AbortError");
        const piece = file.slice(offset, offset + FILE_PIECE);
        offset = Math.min(offset + FILE_PIECE, file.size);
        const r = await callWithBytes<{ received: number; total: number }>("teamchat.filesChunkBytes", piece, { room_id: room, file_id: fileId });
        const pct = r?.total ? Math.floor((100 * r.received) / r.total) : 100;
        progress.textContent = "передача… " + pct + "%";
      } while (offset < file.size);
      if (abort.signal.aborted) throw new DOMException("aborted", "AbortError");
      await call("teamchat.filesFinish", { room_id: room, file_id: fileId });
      // Done: the next file may go while the timeline fetches this one.
      card.remove();
      this.upload = null;
      await this.timeline.load(true);
    } catch (e) {
      card.remove();
      if (abort.signal.aborted) {
        if (fileId) void call("teamchat.filesCancel", { room_id: room, file_id: fileId }).catch(() => {});
      } else toast("Файл не отправлен: " + errText(e), "error");
    } finally {
      if (this.upload?.card === card) this.upload = null;
    }
  }

  // ---- typing and mentions ----

  /** The field grows with its text up to 120 px; a long text fills it without being measured. */
  private autosize(): void {
    if (this.input.value.length > 2000) {
      this.input.style.height = "120px";
      return;
    }
    this.input.style.height = "auto";
    this.input.style.height = Math.min(120, this.input.scrollHeight) + "px";
  }

  private onInput(): void {
    // Whatever way a long text came in, it leaves the field before it is laid out.
    if (this.input.value.length > FIELD_CHARS) {
      this.hold(this.input.value);
      return;
    }
    this.autosize();
    this.updateMentions();
    const now = Date.now();
    const room = this.s.roomId;
    if (!room || !this.input.value || now - this.typingSentAt < TYPING_EVERY_MS) return;
    // The signal goes through the room's relay; a room without one has no way to send it.
    if (!this.s.rooms.find((r) => r.id === room)?.relay_url) return;
    this.typingSentAt = now;
    void call("teamchat.typing", { room_id: room }).catch(() => {});
  }

  private mentionPrefix(): { start: number; prefix: string } | null {
    const pos = this.input.selectionStart ?? this.input.value.length;
    const m = /(^|\s)@([^\s@]*)$/.exec(this.input.value.slice(0, pos));
    return m ? { start: pos - m[2].length - 1, prefix: m[2] } : null;
  }

  private updateMentions(): void {
    const p = this.mentionPrefix();
    clear(this.mentionBox);
    if (!p) {
      this.mentionBox.hidden = true;
      return;
    }
    const names = [...new Set(this.s.names.values())].filter((n) => n !== "Nemo" && n.toLowerCase().startsWith(p.prefix.toLowerCase()));
    if (!names.length) {
      this.mentionBox.hidden = true;
      return;
    }
    names.forEach((n, i) => this.mentionBox.append(h("li", { class: "tc-mention-item" + (i === 0 ? " active" : ""), role: "option", text: n, onmousedown: (e: Event) => (e.preventDefault(), this.pickMention(n)) })));
    this.mentionBox.hidden = false;
  }

  private pickMention(name: string): void {
    const p = this.mentionPrefix();
    if (!p) return;
    const pos = this.input.selectionStart ?? this.input.value.length;
    this.input.value = this.input.value.slice(0, p.start) + "@" + name + " " + this.input.value.slice(pos);
    const at = p.start + name.length + 2;
    this.input.setSelectionRange(at, at);
    this.mentionBox.hidden = true;
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.mentionBox.hidden) {
      const items = [...this.mentionBox.querySelectorAll<HTMLElement>(".tc-mention-item")];
      const i = items.findIndex((x) => x.classList.contains("active"));
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        items[i]?.classList.remove("active");
        items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.classList.add("active");
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        this.pickMention(items[i]?.textContent ?? "");
        return;
      }
      if (e.key === "Escape") {
        this.mentionBox.hidden = true;
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void this.send();
    }
  }

  /** A member is typing (their signal came). */
  onTyping(userId: string): void {
    if (!userId || userId === this.s.me.user_id) return;
    const old = this.typing.get(userId);
    if (old) clearTimeout(old.timer);
    this.typing.set(userId, {
      name: this.s.nameOf(userId),
      timer: setTimeout(() => {
        this.typing.delete(userId);
        this.paintTyping();
      }, TYPING_TTL_MS),
    });
    this.paintTyping();
  }

  /** These members' messages came: they are no longer typing them. */
  stopTyping(users: ReadonlySet<string>): void {
    let changed = false;
    for (const u of users) {
      const t = this.typing.get(u);
      if (!t) continue;
      clearTimeout(t.timer);
      this.typing.delete(u);
      changed = true;
    }
    if (changed) this.paintTyping();
  }

  private paintTyping(): void {
    this.typingEl.textContent = typingLine([...this.typing.values()].map((t) => t.name));
  }
}
