// The card above an answer that is a ready document: print, download as DOCX
// or PDF, send by mail, show in its folder, share or copy.
import { call, currentEnv } from "../data/api";
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { modal, toast } from "../ui/dialogs";
import { ARTIFACT_LABELS, type Artifact } from "./artifact-detect";

interface Exported {
  name: string;
  path: string;
  url: string;
  type: string;
}

/** Files exported from artifacts, by the answer's key, for the life of the page's list. */
const exported = new Map<number, Exported>();
/** Answers whose format list is open: a redraw of the answer keeps it open. */
const formatsOpen = new Set<number>();

/** Filled by the page's boot: opens the settings at their mail section. */
export const artifactHooks = { openMailSettings: () => {} };

const RECENT_KEY = "quorel-recent-recipients";
const RECENT_MAX = 8;

export function recentRecipients(): string[] {
  try {
    const v = JSON.parse(storage.get(RECENT_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, RECENT_MAX) : [];
  } catch {
    return [];
  }
}

function rememberRecipient(to: string): void {
  const list = [to, ...recentRecipients().filter((x) => x !== to)].slice(0, RECENT_MAX);
  storage.set(RECENT_KEY, JSON.stringify(list));
}

const errText = (e: unknown) => String((e as Error)?.message ?? e);

async function exportArtifact(key: number, a: Artifact, format: "docx" | "pdf"): Promise<Exported> {
  const r = await call<Record<string, unknown>>("export.generate", { format, text: a.body, title: a.title || "document-" + a.type, correct: false });
  if (!r || typeof r.url !== "string" || !r.url) throw new Error("нет файла в ответе");
  const file: Exported = { name: String(r.name ?? ""), path: String(r.path ?? ""), url: r.url, type: String(r.type ?? format) };
  exported.set(key, file);
  return file;
}

async function download(key: number, a: Artifact, format: "docx" | "pdf"): Promise<void> {
  try {
    const f = await exportArtifact(key, a, format);
    if (currentEnv() === "desktop") {
      await call("export.open", { file: f.path || f.name });
      toast("Файл сохранён: " + (f.name || f.path), "ok");
    } else {
      const link = h("a", { href: f.url, download: f.name || "" });
      document.body.append(link);
      link.click();
      link.remove();
    }
  } catch (e) {
    toast("Не удалось выгрузить документ: " + errText(e), "error");
  }
}

async function reveal(key: number, a: Artifact): Promise<void> {
  try {
    const f = exported.get(key) ?? (await exportArtifact(key, a, "docx"));
    await call("export.open", { file: f.path || f.name });
    toast("Папка с файлом открыта", "ok");
  } catch (e) {
    toast("Не удалось выгрузить документ: " + errText(e), "error");
  }
}

/** A hidden frame with the document set as text: one block per line, never markup. */
export function printArtifact(a: Artifact): void {
  let frame: HTMLIFrameElement | null = null;
  try {
    frame = h("iframe", { class: "print-frame", "aria-hidden": "true", tabindex: "-1" }) as HTMLIFrameElement;
    frame.style.cssText = "";
    Object.assign(frame.style, { position: "fixed", width: "0", height: "0", border: "0", right: "0", bottom: "0" });
    document.body.append(frame);
    const doc = frame.contentDocument!;
    const sheet = new (frame.contentWindow as unknown as typeof window).CSSStyleSheet();
    sheet.replaceSync("@page { margin: 30mm 22mm; } body { font-family: 'DejaVu Serif', Georgia, 'Times New Roman', serif; font-size: 13pt; margin: 0; } .kind { font-variant: small-caps; letter-spacing: .05em; color: #555; } h1 { font-size: 16pt; } p { margin: 0 0 .4em; white-space: pre-wrap; }");
    doc.adoptedStyleSheets = [sheet];
    doc.title = a.title || ARTIFACT_LABELS[a.type];
    const body = doc.body;
    const el = (tag: string, cls: string, text: string) => {
      const n = doc.createElement(tag);
      if (cls) n.className = cls;
      n.textContent = text;
      body.append(n);
    };
    el("div", "kind", ARTIFACT_LABELS[a.type]);
    if (a.title) el("h1", "", a.title);
    for (const line of a.body.split("\n")) el("p", "", line.trim() ? line : "\u00a0");
    const f = frame;
    setTimeout(() => {
      try {
        f.contentWindow!.focus();
        f.contentWindow!.print();
      } catch {
        toast("Не удалось открыть печать", "error");
      }
      setTimeout(() => f.remove(), 1000);
    }, 60);
  } catch {
    frame?.remove();
    toast("Не удалось открыть печать", "error");
  }
}

async function share(a: Artifact): Promise<void> {
  try {
    await navigator.share({ title: a.title || ARTIFACT_LABELS[a.type], text: a.body });
  } catch (e) {
    if ((e as Error)?.name !== "AbortError") toast("Не удалось поделиться", "error");
  }
}

async function copy(a: Artifact): Promise<void> {
  try {
    await navigator.clipboard.writeText(a.body);
    toast("Текст скопирован", "ok");
  } catch {
    toast("Не удалось скопировать", "error");
  }
}

// --- mail --------------------------------------------------------------------

let contactsCache: Promise<Array<Record<string, unknown>>> | null = null;

function contacts(): Promise<Array<Record<string, unknown>>> {
  contactsCache ??= call<unknown>("contacts.list").then(
    (r) => (Array.isArray(r) ? (r as Array<Record<string, unknown>>) : []),
    () => [],
  );
  return contactsCache;
}

/** Up to 4 registry addresses whose region's first word matches the title or addressee. */
export function contactPicks(list: Array<Record<string, unknown>>, a: Artifact): string[] {
  const hay = (a.title + " " + a.meta).toLowerCase();
  const out: string[] = [];
  for (const c of list) {
    const email = String(c.email ?? "").trim();
    const word = String(c.region ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
    if (!email || word.length <= 3 || out.includes(email)) continue;
    if (hay.includes(word.slice(0, 6))) out.push(email);
    if (out.length >= 4) break;
  }
  return out;
}

async function sendByMail(a: Artifact): Promise<void> {
  try {
    const cfg = await call<Record<string, unknown>>("smtp.get");
    if (!cfg?.configured) {
      const why = typeof cfg?.warning === "string" ? ` ${cfg.warning}` : "";
      toast("Почта не настроена: укажите сервер отправки в настройках." + why, "error");
      artifactHooks.openMailSettings();
      return;
    }
  } catch {
    /* the dialog opens anyway */
  }
  void modal((close) => {
    const to = h("input", { class: "field", type: "email", name: "to", placeholder: "адрес@пример.рф", "aria-label": "Кому" }) as HTMLInputElement;
    const subject = h("input", { class: "field", type: "text", name: "subject", "aria-label": "Тема" }) as HTMLInputElement;
    subject.value = a.title;
    const err = h("div", { class: "err-line", role: "alert", hidden: true });
    const picks = h("div", { class: "mail-picks" });
    const addPick = (addr: string) => picks.append(h("button", { class: "chip", type: "button", text: addr, onclick: () => (to.value = addr) }));
    for (const r of recentRecipients().slice(0, 4)) addPick(r);
    void contacts().then((list) => {
      for (const addr of contactPicks(list, a)) if (![...picks.children].some((b) => b.textContent === addr)) addPick(addr);
    });
    const send = h("button", { class: "btn primary", type: "button", text: "Отправить" }) as HTMLButtonElement;
    send.addEventListener("click", async () => {
      const addr = to.value.trim();
      if (!addr) {
        toast("Укажите получателя", "error");
        to.focus();
        return;
      }
      send.disabled = true;
      err.hidden = true;
      try {
        const r = await call<Record<string, unknown>>("mail.send", { to: addr, subject: subject.value, body: a.body });
        if (r?.ok !== true) throw new Error(String(r?.error ?? ""));
        rememberRecipient(addr);
        toast("Письмо отправлено: " + addr, "ok");
        close(true);
      } catch (e) {
        err.textContent = errText(e) || "Не удалось отправить письмо";
        err.hidden = false;
      } finally {
        send.disabled = false;
      }
    });
    const preview = a.body.length > 400 ? a.body.slice(0, 400) + "…" : a.body;
    return h(
      "div",
      { class: "dialog mail-dialog", role: "dialog", "aria-modal": "true", "aria-label": "Отправить по почте" },
      h("h3", { text: "Отправить по почте" }),
      h("label", { class: "form-row" }, h("span", { text: "Кому" }), to),
      picks,
      h("label", { class: "form-row" }, h("span", { text: "Тема" }), subject),
      h("div", { class: "mail-preview", text: preview }),
      err,
      h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Отмена", onclick: () => close(false) }), send),
    );
  });
}

// --- the card ----------------------------------------------------------------

function action(name: string, title: string, ic: string, run: () => void): HTMLElement {
  return h("button", { class: "btn small ghost art-act", type: "button", "data-art": name, title, onclick: run }, icon(ic), h("span", { text: title }));
}

export function artifactCard(key: number, a: Artifact): HTMLElement {
  const lines = a.body.split("\n").filter((l) => l.trim()).slice(0, 4);
  const menu = h("div", { class: "art-formats", hidden: !formatsOpen.has(key) });
  const toggleFormats = () => {
    menu.hidden = !menu.hidden;
    if (menu.hidden) formatsOpen.delete(key);
    else formatsOpen.add(key);
  };
  menu.append(action("docx", "DOCX", "doc", () => void download(key, a, "docx")), action("pdf", "PDF", "doc", () => void download(key, a, "pdf")));
  const acts = h(
    "div",
    { class: "art-actions" },
    action("print", "Печать", "doc", () => printArtifact(a)),
    action("download", "Скачать", "tray", toggleFormats),
    menu,
    action("mail", "Отправить", "send", () => void sendByMail(a)),
    action("folder", "Папка", "folder", () => void reveal(key, a)),
  );
  if (typeof navigator.share === "function") acts.append(action("share", "Поделиться", "fork", () => void share(a)));
  acts.append(action("copy", "Копировать", "copy", () => void copy(a)));
  return h(
    "div",
    { class: "artifact-card", "data-type": a.type },
    h("div", { class: "art-head" }, h("span", { class: "art-kind", text: ARTIFACT_LABELS[a.type] }), h("span", { class: "art-ready", text: "готово" })),
    a.title ? h("div", { class: "art-title", text: a.title }) : null,
    a.meta ? h("div", { class: "art-meta", text: a.meta }) : null,
    h("div", { class: "art-preview" }, ...lines.map((l) => h("div", { text: l }))),
    acts,
  );
}
