// The team-chat side panel: the user's name in rooms, the open room's
// members, the room assistant (summary, question, reply draft, what it reads),
// privacy settings and the delivery channel.
import { call } from "../data/api";
import { h, clear } from "../core/dom";
import { toast } from "../ui/dialogs";
import { formDialog } from "./dialogs";
import { errText, reportAnomaly, type Me, type Room, type RoomState } from "./room";
import { memberNames, nameClaims } from "./format";
import type { Timeline } from "./timeline";

const ASSISTANT_CAP_MS = 45000;

interface Member {
  user_id: string;
  profile?: string;
  claimed_profile?: string;
  identity_pub?: string | null;
  status?: string;
}

export interface SideHooks {
  /** The user's name changed: the room list shows it anew. */
  refreshRooms(): void;
  /** The delivery channel changed: the room's path is shown anew. */
  loadPath(): void;
  /** Members now claim other names than the ones shown for them (empty: none do). */
  nameNotices(texts: string[]): void;
}

/** Resolves with the promise, or rejects after `ms` with `message`. */
function capped<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    p.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e)),
    );
  });
}

export class SidePanel {
  readonly el: HTMLElement;
  private members: Member[] = [];
  private transport = "auto";
  private policy = "mentions_only";
  private assistantBusy = false;
  private summaries = new Map<string, string>();
  private membersEl: HTMLElement;
  private profileInput: HTMLInputElement;
  private receiptsBox: HTMLInputElement;
  private channelSel: HTMLSelectElement;
  private policySel: HTMLSelectElement;
  private assistantOut: HTMLElement;

  constructor(
    private readonly s: RoomState,
    private readonly timeline: Timeline,
    private readonly host: HTMLElement,
    private readonly hooks: SideHooks,
  ) {
    this.profileInput = h("input", { class: "field", type: "text", placeholder: "Ваше имя в комнатах", "aria-label": "Ваше имя" }) as HTMLInputElement;
    this.profileInput.addEventListener("blur", () => void this.saveProfile());
    this.membersEl = h("ul", { class: "tc-members list" });
    this.policySel = h("select", { class: "field", "aria-label": "Что ассистент читает" }, h("option", { value: "mentions_only", text: "Только упоминания" }), h("option", { value: "enabled", text: "Всё" }), h("option", { value: "disabled", text: "Ничего" })) as HTMLSelectElement;
    this.policySel.addEventListener("change", () => void this.savePolicy());
    this.assistantOut = h("div", { class: "tc-assistant-out small", "aria-live": "polite" });
    const aBtn = (text: string, fn: () => void, cls: string) => h("button", { class: "btn small ghost " + cls, type: "button", text, onclick: fn });
    this.receiptsBox = h("input", { type: "checkbox" }) as HTMLInputElement;
    this.receiptsBox.addEventListener("change", () => void this.saveReceipts());
    const deletedBox = h("input", { type: "checkbox" }) as HTMLInputElement;
    deletedBox.checked = timeline.showDeleted;
    deletedBox.addEventListener("change", () => timeline.setShowDeleted(deletedBox.checked));
    this.channelSel = h("select", { class: "field", "aria-label": "Канал доставки" }, h("option", { value: "auto", text: "Автоматически" }), h("option", { value: "lan", text: "Локальная сеть" }), h("option", { value: "relay", text: "Через сервер обмена" })) as HTMLSelectElement;
    this.channelSel.addEventListener("change", () => void this.saveChannel());
    this.el = h(
      "aside",
      { class: "tc-side", hidden: true, "aria-label": "Комната" },
      h("div", { class: "section-label", text: "Профиль" }),
      this.profileInput,
      h("div", { class: "section-label", text: "Участники" }),
      this.membersEl,
      h("div", { class: "section-label", text: "Ассистент комнаты" }),
      h("div", { class: "tc-assistant-btns" }, aBtn("Сводка", () => void this.summarize(), "tc-summary-btn"), aBtn("Вопрос", () => void this.ask(), "tc-qa-btn"), aBtn("Черновик ответа", () => void this.draft(), "tc-draft-btn")),
      h("label", { class: "field-label small" }, h("span", { text: "Ассистент читает" }), this.policySel),
      this.assistantOut,
      h("div", { class: "section-label", text: "Приватность" }),
      h("label", { class: "check small" }, this.receiptsBox, h("span", { text: "Отчёты о прочтении" })),
      h("label", { class: "check small" }, deletedBox, h("span", { text: "Показывать удалённые" })),
      h("label", { class: "field-label small" }, h("span", { text: "Канал доставки" }), this.channelSel),
    );
  }

  toggle(open?: boolean): void {
    this.el.hidden = open === undefined ? !this.el.hidden : !open;
  }

  /** Another room is opened: the assistant's last answer was about the old one. */
  reset(): void {
    clear(this.assistantOut);
  }

  /** Shows what the open room's assistant reads. */
  showRoom(room: Room | undefined): void {
    this.policy = room?.policy?.assistant_read || "mentions_only";
    this.policySel.value = this.policy;
  }

  // ---- user and settings ----

  async loadMe(): Promise<void> {
    const s = this.s;
    try {
      const m = await call<Me>("teamchat.me");
      s.me = { user_id: m?.user_id ?? "", profile: m?.profile ?? "", read_receipts: m?.read_receipts !== false, profile_set: !!m?.profile_set };
    } catch {
      /* the settings fetch below may still work */
    }
    try {
      const st = await call<{ read_receipts?: boolean; profile?: string; profile_set?: boolean; chat_transport?: string }>("teamchat.settings");
      s.me.read_receipts = st?.read_receipts !== false;
      s.me.profile_set = !!st?.profile_set;
      if (typeof st?.profile === "string") s.me.profile = st.profile;
      this.transport = st?.chat_transport || "auto";
    } catch {
      /* defaults stand */
    }
    this.profileInput.value = s.me.profile_set ? s.me.profile : "";
    this.receiptsBox.checked = s.me.read_receipts;
    this.channelSel.value = this.transport;
  }

  private async saveProfile(): Promise<void> {
    const me = this.s.me;
    const v = this.profileInput.value.trim();
    const had = me.profile_set ? me.profile : "";
    if (v === had) return;
    if (!v) {
      if (had) {
        toast("Имя не может быть пустым", "error");
        this.profileInput.value = had;
      }
      return;
    }
    try {
      const st = await call<{ profile?: string; profile_set?: boolean }>("teamchat.settingsUpdate", { profile: v });
      this.s.me.profile = st?.profile ?? v;
      this.s.me.profile_set = true;
      toast("Имя сохранено", "ok");
      void this.loadMembers();
      this.hooks.refreshRooms();
    } catch (e) {
      toast("Не удалось сохранить имя: " + errText(e), "error");
      this.profileInput.value = had;
    }
  }

  private async saveReceipts(): Promise<void> {
    const on = this.receiptsBox.checked;
    try {
      await call("teamchat.settingsUpdate", { read_receipts: on });
      this.s.me.read_receipts = on;
      this.timeline.draw(true);
    } catch (e) {
      this.receiptsBox.checked = !on;
      toast("Не удалось сохранить: " + errText(e), "error");
    }
  }

  private async saveChannel(): Promise<void> {
    const prev = this.transport;
    const v = this.channelSel.value;
    try {
      await call("teamchat.settingsUpdate", { chat_transport: v });
      this.transport = v;
    } catch (e) {
      this.channelSel.value = prev;
      toast("Не удалось сменить канал: " + errText(e), "error");
    }
    this.hooks.loadPath();
  }

  private async savePolicy(): Promise<void> {
    const prev = this.policy;
    const v = this.policySel.value;
    if (!this.s.roomId) return;
    try {
      await call("teamchat.roomPolicy", { room_id: this.s.roomId, assistant_read: v });
      this.policy = v;
    } catch (e) {
      this.policySel.value = prev;
      toast("Не удалось сохранить: " + errText(e), "error");
    }
  }

  // ---- members ----

  async loadMembers(): Promise<void> {
    const s = this.s;
    const room = s.roomId;
    if (!room) return;
    try {
      const list = (await call<Member[]>("teamchat.members", { room_id: room })) ?? [];
      if (room !== s.roomId) return;
      this.members = list;
      // Names from peers are shown, mentioned and typed as the page shows
      // them, and never two alike.
      s.names = memberNames(list, s.me);
      this.hooks.nameNotices(nameClaims(list, s.names));
      this.drawMembers();
    } catch (e) {
      clear(this.membersEl);
      this.membersEl.append(h("li", { class: "muted small", text: "Не удалось загрузить участников: " + errText(e) }));
    }
  }

  private drawMembers(): void {
    clear(this.membersEl);
    const now = Date.now();
    // A member the relay removed keeps a name for what they wrote, but is no longer listed.
    for (const m of this.members.filter((x) => x.status !== "removed")) {
      const name = this.s.nameOf(m.user_id) + (m.user_id === this.s.me.user_id ? " (вы)" : "");
      this.membersEl.append(h("li", { class: "row tc-member", "data-user": m.user_id }, this.s.avatar(m.user_id, now), h("span", { class: "row-name", title: name, text: name })));
    }
  }

  // ---- room assistant ----

  /** A piece of a streamed summary, or its end. */
  onSummary(id: string, done: boolean, text: string | undefined, final: string | undefined, error: string | undefined): void {
    if (done) this.summaries.set(id, final ?? error ?? this.summaries.get(id) ?? "");
    else this.summaries.set(id, (this.summaries.get(id) ?? "") + (text ?? ""));
    this.showAssistant(this.summaries.get(id) ?? "");
  }

  private showAssistant(text: string, notice?: string, error = false): void {
    clear(this.assistantOut);
    this.assistantOut.append(h("div", { class: error ? "tc-assistant-err" : "tc-assistant-text", text }));
    if (notice) this.assistantOut.append(h("div", { class: "muted small tc-coverage", text: notice }));
  }

  private assistantError(e: unknown, code: string, draft: boolean): void {
    const msg = errText(e);
    const status = Number((e as { status?: number })?.status ?? 0);
    let text: string;
    if (status === 429 || msg.includes("rate-limited")) text = "Слишком часто: ассистент отвечает раз в 10 секунд на комнату";
    else if (status === 503 || msg.includes("LLM не настроен")) text = "Ассистент недоступен: модель не настроена";
    else if (draft && (msg.includes("нет сообщений") || msg.includes("assistant_read"))) text = "В комнате пока нет сообщений, из которых можно составить ответ";
    else text = "Не удалось: " + msg;
    this.showAssistant(text, undefined, true);
    reportAnomaly(code, msg);
  }

  private async runAssistant<T>(op: string, req: Record<string, unknown>, code: string, draft: boolean, take: (r: T) => string): Promise<void> {
    if (this.assistantBusy || !this.s.roomId) return;
    this.assistantBusy = true;
    this.host.classList.add("tc-assistant-busy");
    this.showAssistant("Ассистент думает…");
    try {
      const r = await capped(call<T>(op, req), ASSISTANT_CAP_MS, "Ассистент не ответил за 45 с");
      const cov = (r as { coverage?: { transcript_partial?: boolean; transcript_notice?: string } } | null)?.coverage;
      this.showAssistant(take(r), cov?.transcript_partial ? cov.transcript_notice : undefined);
      if (draft) {
        await this.timeline.loadDrafts();
        await this.timeline.load(true);
      }
    } catch (e) {
      this.assistantError(e, code, draft);
    } finally {
      this.assistantBusy = false;
      this.host.classList.remove("tc-assistant-busy");
    }
  }

  private async summarize(): Promise<void> {
    await this.runAssistant<{ summary?: string }>("teamchat.summarize", { room_id: this.s.roomId }, "teamchat_summarize", false, (r) => r?.summary || "Сводка пуста: в комнате нечего пересказать");
  }

  private async ask(): Promise<void> {
    if (this.assistantBusy || !this.s.roomId) return;
    let question = "";
    const ok = await formDialog({ title: "Вопрос ассистенту", fields: [{ name: "q", placeholder: "вопрос о переписке", required: true }], confirm: "Спросить", submit: async (v) => void (question = v.q) });
    if (!ok) return;
    await this.runAssistant<{ answer?: string }>("teamchat.qa", { room_id: this.s.roomId, question }, "teamchat_qa", false, (r) => r?.answer || "Ответа нет");
  }

  private async draft(): Promise<void> {
    await this.runAssistant<{ draft?: string }>("teamchat.drafts.generate", { room_id: this.s.roomId }, "teamchat_draft", true, (r) => r?.draft || "");
  }
}
