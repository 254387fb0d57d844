// The update window (offer, progress of an installation, its failure) and the
// information section of the settings: version, workspace folder, update
// check and restart.
import { call, currentEnv, reachable } from "../data/api";
import { onEvent } from "../data/bridge";
import { h } from "../core/dom";
import { inputDialog, noNativeDialog, toast } from "./dialogs";
import { refusalLine, refusalText } from "../core/refusals";

export interface Offer {
  latest: string;
  url: string;
  sha256: string;
  notes: string;
  current?: string;
}

interface Progress {
  status: "progress";
  stage?: string;
  pct?: number;
}

let win: HTMLElement | null = null;
let install: { offer: Offer; running: boolean } | null = null;

const canInstall = () => reachable("updates.install");

function closeWindow(): void {
  if (install?.running) return;
  win?.remove();
  win = null;
  document.removeEventListener("keydown", onKey, true);
}

function onKey(e: KeyboardEvent): void {
  if (e.key === "Escape" && win) {
    e.stopPropagation();
    closeWindow();
  }
}

interface Parts {
  root: HTMLElement;
  desc: HTMLElement;
  notes: HTMLElement;
  stage: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  pct: HTMLElement;
  detail: HTMLElement;
  later: HTMLButtonElement;
  installBtn: HTMLButtonElement;
  close: HTMLButtonElement;
  retry: HTMLButtonElement;
}

function openWindow(): Parts {
  if (win) win.remove();
  const q = <T extends HTMLElement>(cls: string) => win!.querySelector<T>("." + cls)!;
  const back = h(
    "div",
    { class: "modal-back update-back" },
    h(
      "div",
      { class: "dialog update-window", role: "dialog", "aria-modal": "true", "aria-label": "Доступна новая версия" },
      h("h3", { class: "up-title", text: "Доступна новая версия" }),
      h("p", { class: "up-desc muted" }),
      h("pre", { class: "up-notes" }),
      h("div", { class: "up-progress", hidden: true }, h("div", { class: "up-stage-line" }, h("span", { class: "up-stage" }), h("span", { class: "up-pct" })), h("div", { class: "up-bar" }, h("span", { class: "up-fill" })), h("p", { class: "up-detail small muted", hidden: true })),
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { class: "btn ghost up-later", type: "button", text: "Позже" }),
        h("button", { class: "btn ghost up-close", type: "button", text: "Закрыть", hidden: true }),
        h("button", { class: "btn up-retry", type: "button", text: "Повторить", hidden: true }),
        h("button", { class: "btn primary up-install", type: "button", text: "Установить и перезапустить" }),
      ),
    ),
  );
  back.addEventListener("mousedown", (e) => {
    if (e.target === back) closeWindow();
  });
  win = back;
  document.body.append(back);
  document.removeEventListener("keydown", onKey, true);
  document.addEventListener("keydown", onKey, true);
  const parts: Parts = {
    root: back,
    desc: q("up-desc"),
    notes: q("up-notes"),
    stage: q("up-stage"),
    bar: q("up-bar"),
    fill: q("up-fill"),
    pct: q("up-pct"),
    detail: q("up-detail"),
    later: q("up-later"),
    installBtn: q("up-install"),
    close: q("up-close"),
    retry: q("up-retry"),
  };
  parts.later.addEventListener("click", closeWindow);
  parts.close.addEventListener("click", closeWindow);
  return parts;
}

function partsOf(): Parts | null {
  if (!win) return null;
  const q = <T extends HTMLElement>(cls: string) => win!.querySelector<T>("." + cls)!;
  return { root: win, desc: q("up-desc"), notes: q("up-notes"), stage: q("up-stage"), bar: q("up-bar"), fill: q("up-fill"), pct: q("up-pct"), detail: q("up-detail"), later: q("up-later"), installBtn: q("up-install"), close: q("up-close"), retry: q("up-retry") };
}

/** The offer of a newer version. */
export function showOffer(o: Offer): void {
  const p = openWindow();
  p.desc.textContent = `Версия ${o.latest} доступна (у вас ${o.current ?? ""}). Что нового:`;
  p.notes.textContent = o.notes ?? "";
  p.notes.hidden = !o.notes;
  p.installBtn.addEventListener("click", () => void startInstall(o));
}

async function startInstall(o: Offer): Promise<void> {
  install = { offer: o, running: true };
  if (!win) openWindow();
  showProgress({ status: "progress", stage: "download", pct: 0 });
  if (!canInstall()) {
    showFailure("Установка обновления недоступна в этой сборке");
    return;
  }
  try {
    await call("updates.install", { latest: o.latest, url: o.url, sha256: o.sha256, notes: o.notes });
  } catch (e) {
    showFailure((e as Error).message);
  }
}

/** Progress of the installation; opens the window when it was closed. */
export function showProgress(ev: Progress): void {
  const p = partsOf() ?? openWindow();
  p.notes.hidden = true;
  p.later.hidden = true;
  p.close.hidden = true;
  p.retry.hidden = true;
  p.installBtn.hidden = false;
  p.installBtn.disabled = true;
  p.installBtn.textContent = "Устанавливаем…";
  p.root.querySelector<HTMLElement>(".up-progress")!.hidden = false;
  p.detail.hidden = true;
  const stage = ev.stage || "download";
  const pct = typeof ev.pct === "number" && Number.isFinite(ev.pct) ? ev.pct : 0;
  p.bar.classList.remove("indeterminate", "done");
  if (stage === "apply") {
    p.stage.textContent = "Устанавливаем";
    p.pct.textContent = "";
    p.fill.style.width = "100%";
  } else if (stage === "restart") {
    p.stage.textContent = "Перезапускаем quorel";
    p.pct.textContent = "";
    p.fill.style.width = "100%";
    p.bar.classList.add("done");
  } else if (stage === "download" && pct < 0) {
    p.stage.textContent = "Скачиваем обновление";
    p.pct.textContent = "";
    p.fill.style.width = "";
    p.bar.classList.add("indeterminate");
  } else {
    const v = Math.max(0, Math.min(100, Math.round(pct)));
    p.stage.textContent = "Скачиваем обновление";
    p.pct.textContent = v + " %";
    p.fill.style.width = v + "%";
  }
}

/** A failed installation: the window's failure state, or a toast without one. */
export function showFailure(error: string): void {
  if (install) install.running = false;
  if (!win && !install) {
    toast("Не удалось установить обновление", "error");
    return;
  }
  const p = partsOf() ?? openWindow();
  p.desc.textContent = "Не удалось установить обновление";
  p.notes.hidden = true;
  p.root.querySelector<HTMLElement>(".up-progress")!.hidden = false;
  p.stage.textContent = "Установка прервана";
  p.pct.textContent = "";
  p.bar.classList.remove("indeterminate");
  p.detail.textContent = refusalText(error);
  p.detail.hidden = !error;
  p.later.hidden = true;
  p.installBtn.hidden = true;
  p.close.hidden = false;
  const offer = install?.offer;
  p.retry.hidden = !(offer && canInstall());
  p.retry.onclick = offer ? () => void startInstall(offer) : null;
}

function offerOf(d: Record<string, unknown>): Offer {
  const s = (k: string) => (typeof d[k] === "string" ? (d[k] as string) : "");
  return { latest: s("latest"), url: s("url"), sha256: s("sha256"), notes: s("notes"), current: s("current") };
}

/** Subscribes to the program's "update" event once, in the desktop. */
export function listenUpdates(): void {
  if (currentEnv() !== "desktop") return;
  onEvent("update", (d) => {
    if (!d || typeof d !== "object") return;
    const p = d as Record<string, unknown>;
    if (p.status === "progress") showProgress({ status: "progress", stage: typeof p.stage === "string" ? p.stage : undefined, pct: typeof p.pct === "number" ? p.pct : undefined });
    else if (p.status === "error") showFailure(String(p.error ?? ""));
    else showOffer(offerOf(p));
  }).ready.catch(() => {});
}

// --- information section of the settings ---------------------------------------------

const ORIGIN_NOTES: Record<string, string> = {
  chosen: "Источник: папка выбрана вами.",
  moved: "Источник: работы перенесены в эту папку.",
  default: "Источник: папка по умолчанию.",
  launch: "Источник: папка задана при запуске.",
};

interface WorkspaceAnswer {
  path?: string;
  source?: string;
  movedFrom?: string;
  leftBehind?: string[];
  leftBehindFrom?: string;
}

export function infoSection(): HTMLElement[] {
  const desktop = currentEnv() === "desktop";
  const version = h("span", { class: "info-version" });
  const wsPath = h("span", { class: "info-workspace" });
  const wsNote = h("p", { class: "muted small info-origin" });
  const restart = h("button", { class: "btn small", type: "button", text: "Перезапустить", hidden: true }) as HTMLButtonElement;
  const choose = h("button", { class: "btn small ghost", type: "button", text: "Сменить папку" }) as HTMLButtonElement;
  const check = h("button", { class: "btn small ghost", type: "button", text: "Проверить обновления" }) as HTMLButtonElement;

  if (desktop) {
    void call<{ version?: string }>("app.version").then((r) => (version.textContent = String(r?.version ?? "")), () => (version.textContent = ""));
    void fillWorkspace(wsPath, wsNote);
  }
  check.addEventListener("click", async () => {
    if (!reachable("updates.check")) return;
    check.disabled = true;
    check.textContent = "Проверяю обновления…";
    try {
      const r = (await call<Record<string, unknown>>("updates.check")) ?? {};
      // A manifest that could not be fetched is a failed check, not "up to date"
      // and not "a development build": the program's reason is what the user reads.
      if (typeof r.error === "string" && r.error.trim()) throw new Error(r.error);
      // A development build has no release to compare with: it is never offered one.
      if (r.release === "") toast("Это сборка для разработки: обновления для неё не проверяются.");
      else if (r.available === true) showOffer(offerOf(r));
      else toast("Установлена актуальная версия", "ok");
    } catch (e) {
      toast(refusalLine("Не удалось проверить обновления", String((e as Error)?.message ?? "")), "error", 8000);
    } finally {
      check.disabled = false;
      check.textContent = "Проверить обновления";
    }
  });
  choose.addEventListener("click", async () => {
    choose.disabled = true;
    try {
      type Choice = { path?: string; changed?: boolean };
      let r: Choice;
      try {
        r = (await call<Choice>("app.chooseWorkspace")) ?? {};
      } catch (e) {
        if (!noNativeDialog(e)) throw e;
        const typed = await inputDialog({ title: "Рабочая папка", text: "Полный путь к папке", confirm: "Выбрать", hint: "/home/…/работа", value: wsPath.textContent ?? "" });
        if (!typed || !typed.trim()) return;
        r = (await call<Choice>("app.chooseWorkspace", { path: typed.trim() })) ?? {};
      }
      if (!r.changed) return;
      wsPath.textContent = r.path ?? "";
      wsPath.title = r.path ?? "";
      wsNote.textContent = "Новая папка начнёт действовать после перезапуска.";
      restart.hidden = false;
      toast("Работы перенесены в " + (r.path ?? ""), "ok");
    } catch (e) {
      toast((e as Error).message, "error");
    } finally {
      choose.disabled = false;
    }
  });
  restart.addEventListener("click", async () => {
    restart.disabled = true;
    try {
      await call("app.restart");
    } catch (e) {
      restart.disabled = false;
      toast((e as Error).message + ". Закройте и снова откройте программу вручную.", "error", 8000);
    }
  });
  return [
    h("h3", { class: "help-h", text: "О программе" }),
    h(
      "div",
      { class: "set-group info-section" },
      desktop ? h("div", { class: "set-row" }, h("span", { text: "Версия" }), version) : null,
      h("div", { class: "set-row" }, h("span", { text: "Рабочая папка" }), wsPath),
      wsNote,
      h("div", { class: "ob-row" }, desktop ? check : null, h("span", { class: "grow" }), choose, restart),
    ),
  ].filter(Boolean) as HTMLElement[];
}

async function fillWorkspace(pathEl: HTMLElement, note: HTMLElement): Promise<void> {
  let r: WorkspaceAnswer;
  try {
    r = (await call<WorkspaceAnswer>("app.workspace")) ?? {};
  } catch {
    return;
  }
  pathEl.textContent = r.path ?? "";
  pathEl.title = r.path ?? "";
  note.textContent = ORIGIN_NOTES[r.source ?? ""] ?? "";
  let told = false;
  if (r.movedFrom) {
    toast(`Работы перенесены в ${r.path ?? ""} из ${r.movedFrom}`, "info", 8000);
    told = true;
  }
  if (Array.isArray(r.leftBehind) && r.leftBehind.length) {
    toast(`Не перенесено: ${r.leftBehind.join(", ")}. Это не работа quorel — осталось в ${r.leftBehindFrom ?? ""}`, "info", 10000);
    told = true;
  }
  if (told) void call("app.workspaceAck").catch(() => {});
}

/** At start in the desktop: the update event and the workspace notices. */
export function startUpdates(): void {
  if (currentEnv() !== "desktop") return;
  listenUpdates();
  void fillWorkspace(h("span"), h("span"));
}
