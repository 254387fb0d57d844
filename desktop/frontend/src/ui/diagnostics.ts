// The report-a-problem dialog and the diagnostics connection dialog: whether
// diagnostic reports reach the collector, a trial report, and the transfer
// code that moves the delivery setting to another device. The code carries the
// collector's credentials: it lives only in the open code view and is never
// logged.
import { call } from "../data/api";
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { state } from "../core/state";
import { drawQr } from "./qr";

type Obj = Record<string, unknown>;
const errText = (e: unknown) => String((e as Error)?.message ?? e);
const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

const PERMISSION_MODES = ["auto", "manual", "edit", "plan", "bypass"];

/** Calls a bound method; a missing one reports that the transport is unavailable. */
async function diagCall<T>(key: string, ...args: unknown[]): Promise<T> {
  try {
    return await call<T>(key, ...args);
  } catch (e) {
    const m = errText(e);
    if (/нет транспорта|нет сервера|unknown operation/i.test(m)) throw new Error("Связь с программой недоступна (" + key + ")");
    throw e;
  }
}

/** A floating box that can be moved by its header. */
function floating(title: string, cls: string, onClose: () => void): { root: HTMLElement; body: HTMLElement } {
  const head = h("header", { class: "float-head" }, h("h3", { text: title }), h("button", { class: "icon-btn", type: "button", "aria-label": "Закрыть", title: "Закрыть", onclick: () => onClose() }, icon("close")));
  const body = h("div", { class: "float-body" });
  const root = h("div", { class: "dialog floating " + cls, role: "dialog", "aria-label": title }, head, body);
  head.addEventListener("pointerdown", (e) => {
    if ((e.target as HTMLElement).closest("button")) return;
    const r = root.getBoundingClientRect();
    const dx = e.clientX - r.left;
    const dy = e.clientY - r.top;
    head.setPointerCapture(e.pointerId);
    const move = (ev: PointerEvent) => {
      root.style.left = Math.max(0, Math.min(window.innerWidth - 40, ev.clientX - dx)) + "px";
      root.style.top = Math.max(0, Math.min(window.innerHeight - 40, ev.clientY - dy)) + "px";
      root.style.transform = "none";
    };
    const up = () => {
      head.removeEventListener("pointermove", move);
      head.removeEventListener("pointerup", up);
    };
    head.addEventListener("pointermove", move);
    head.addEventListener("pointerup", up);
  });
  return { root, body };
}

// --- report a problem ----------------------------------------------------------

let issueRoot: HTMLElement | null = null;

/** What became of a filed report: "sent" only once the collector took it. */
function deliveryText(r: Obj): string {
  const code = str(r.code);
  const why = str(r.delivery_error);
  if (r.delivery_enabled === false || r.delivery === "off") return `Записано под кодом ${code} и сохранено только на этом компьютере: отправка диагностики выключена.`;
  if (r.delivery === "sent") return `Отправлено разработчикам, код ${code}.`;
  if (r.delivery === "never") return `Записано под кодом ${code} и сохранено на этом компьютере, но отправить его разработчикам не получится${why ? ": " + why : ""}.`;
  return `Записано под кодом ${code} и сохранено на этом компьютере; пока не отправлено${why ? " (" + why + ")" : ""} — отправим разработчикам, когда сборщик станет доступен.`;
}

export function openIssueDialog(): void {
  if (issueRoot) {
    issueRoot.querySelector<HTMLElement>("textarea")?.focus();
    return;
  }
  const close = () => {
    issueRoot?.remove();
    issueRoot = null;
    document.removeEventListener("keydown", onKey, true);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && issueRoot) {
      e.stopPropagation();
      close();
    }
  };
  const { root, body } = floating("Сообщить о проблеме", "issue-dialog", close);
  const symptom = h("textarea", { class: "field", name: "symptom", rows: "3", placeholder: "Что пошло не так?", "aria-label": "Что пошло не так" }) as HTMLTextAreaElement;
  const steps = h("textarea", { class: "field", name: "steps", rows: "3", placeholder: "Что вы делали перед этим (необязательно)", "aria-label": "Что вы делали" }) as HTMLTextAreaElement;
  const err = h("div", { class: "err-line", role: "alert", hidden: true });
  const result = h("div", { class: "ok-line issue-result", role: "status", hidden: true });
  const send = h("button", { class: "btn primary", type: "button", "data-act": "issue-send", text: "Отправить" }) as HTMLButtonElement;
  let another = false;
  send.addEventListener("click", async () => {
    if (another) {
      another = false;
      result.hidden = true;
      send.textContent = "Отправить";
      symptom.focus();
      return;
    }
    err.hidden = true;
    const text = symptom.value.trim();
    if (!text) {
      err.textContent = "Опишите проблему: это поле обязательно";
      err.hidden = false;
      symptom.focus();
      return;
    }
    const modeSel = document.querySelector<HTMLSelectElement>(".sb-mode");
    const mode = PERMISSION_MODES.includes(modeSel?.value ?? "") ? modeSel!.value : "auto";
    const model = document.querySelector<HTMLSelectElement>(".sb-model")?.value ?? "";
    send.disabled = true;
    try {
      const r = await diagCall<Obj>("issue.send", { symptom: text, steps: steps.value.trim(), meta: { sessionId: state.sessionId, mode, model } });
      if (!r || !str(r.code)) throw new Error(str(r?.error) || "нет кода записи");
      symptom.value = "";
      steps.value = "";
      // The report's code is a name, not a word; the transfer's own text (the
      // system's, often English) stands apart, after the sentence.
      const code = str(r.code);
      const said = deliveryText(r);
      const at = said.indexOf(code);
      const detail = str(r.delivery_detail);
      result.replaceChildren(
        said.slice(0, at),
        h("code", { class: "issue-code", text: code }),
        said.slice(at + code.length),
        ...(detail ? [h("div", { class: "err-detail issue-detail", translate: "no", text: detail })] : []),
      );
      result.dataset.delivery = r.delivery_enabled === false ? "off" : str(r.delivery) || "later";
      result.hidden = false;
      another = true;
      send.textContent = "Сообщить ещё";
    } catch (e) {
      err.textContent = "Не удалось отправить: " + (errText(e) || "ошибка");
      err.hidden = false;
    } finally {
      send.disabled = false;
    }
  });
  body.append(symptom, steps, err, result, h("div", { class: "dialog-actions" }, send));
  issueRoot = root;
  document.body.append(root);
  document.addEventListener("keydown", onKey, true);
  symptom.focus();
}

// --- the diagnostics connection ----------------------------------------------------

const SOURCES: Record<string, string> = { embedded: "встроено в сборку", file: "файл настроек", env: "переменные окружения", none: "не задано" };

/** The words for a trial report. */
export function probeWords(p: Obj): string {
  const host = str(p.url_host || p.url);
  switch (str(p.kind)) {
    case "ok":
      return "Пробный отчёт дошёл до коллектора" + (host ? " (" + host + ")" : "");
    case "no_url":
      return "Адрес коллектора не задан";
    case "no_client_id":
      return "У этого устройства нет идентификатора";
    case "shadowed":
      return `Настройку перекрывает другая: ${str(p.shadowed_by)} (отпечаток ${str(p.token_fingerprint) || "нет"})`;
    case "throttled":
      return "Коллектор доступен; отчёты сейчас придерживаются, чтобы не слать их слишком часто";
    case "unauthorized":
      return "Коллектор отказал в доступе: ключ не подходит";
    case "rejected":
      return "Коллектор отклонил отчёт (статус " + str(p.status) + ")";
    case "network":
      // The cause as a problem report names it: a refused certificate is not a lost connection.
      return str(p.cause) ? "Проверка не дошла до коллектора " + host + ": " + str(p.cause) + (str(p.detail) ? " (" + str(p.detail) + ")" : "") : "Нет связи с коллектором " + host;
    case "http_error":
      return "Ошибка HTTP " + str(p.status);
    default:
      return "Неизвестный результат проверки";
  }
}

function factsOf(s: Obj): string {
  return [
    "источник: " + (SOURCES[str(s.source)] ?? str(s.source)),
    str(s.url_host) && "коллектор: " + str(s.url_host),
    "отпечаток ключа: " + (str(s.token_fingerprint) || "нет"),
    str(s.profile) && "профиль: " + str(s.profile),
    str(s.client_id) && "устройство: " + str(s.client_id),
    str(s.config_path) && "файл: " + str(s.config_path),
  ]
    .filter(Boolean)
    .join(" · ");
}

function replacementNote(r: Obj): string {
  const rep = r.replaced as Obj | undefined;
  if (!rep || typeof rep !== "object") return "";
  const backup = str(rep.backup_path);
  if (rep.previous_unreadable) return ` Прежняя настройка не читалась; её копия: ${backup}.`;
  const changed = Array.isArray(rep.changed) ? (rep.changed as unknown[]).map(str) : [];
  if (!changed.length) return ` Ничего не изменилось; копия прежней настройки: ${backup}.`;
  return ` Изменено: ${changed.join(", ")} (коллектор ${str(rep.url_host_before) || "—"} → ${str(rep.url_host_after) || "—"}, отпечаток ${str(rep.token_fingerprint_before) || "—"} → ${str(rep.token_fingerprint_after) || "—"}); копия прежней настройки: ${backup}.`;
}

let diagRoot: HTMLElement | null = null;
const closeListeners = new Set<() => void>();

export function openDiagDialog(): void {
  if (diagRoot) return;
  let code = "";
  const close = () => {
    code = "";
    diagRoot?.remove();
    diagRoot = null;
    document.removeEventListener("keydown", onKey, true);
    for (const fn of closeListeners) fn();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && diagRoot) {
      e.stopPropagation();
      close();
    }
  };
  const { root, body } = floating("Подключение диагностики", "diag-dialog", close);
  const stateLine = h("div", { class: "diag-state" });
  const facts = h("div", { class: "muted small diag-facts" });
  const envNote = h("div", { class: "muted small diag-env", hidden: true, text: "Настройку задают переменные окружения: они важнее файла." });
  const err = h("div", { class: "err-line", role: "alert", hidden: true });
  const ok = h("div", { class: "ok-line", role: "status", hidden: true });
  const say = (kind: "ok" | "err" | null, text = "") => {
    ok.hidden = kind !== "ok";
    err.hidden = kind !== "err";
    (kind === "ok" ? ok : err).textContent = text;
  };

  const trial = h("button", { class: "btn small", type: "button", "data-act": "diag-probe", text: "Проверить отправку" }) as HTMLButtonElement;
  const showCode = h("button", { class: "btn small", type: "button", "data-act": "diag-code", text: "Показать код переноса" }) as HTMLButtonElement;
  const onBox = h("div", { class: "diag-on" }, trial, showCode);
  const codeInput = h("textarea", { class: "field", name: "diag_code", rows: "3", placeholder: "Код переноса с другого устройства", "aria-label": "Код переноса" }) as HTMLTextAreaElement;
  const fileInput = h("input", { type: "file", accept: ".json,.txt", hidden: true }) as HTMLInputElement;
  const fileBtn = h("button", { class: "btn small ghost", type: "button", text: "Из файла…", onclick: () => fileInput.click() });
  const importBtn = h("button", { class: "btn small primary", type: "button", "data-act": "diag-import", text: "Подключить" }) as HTMLButtonElement;
  const offBox = h("div", { class: "diag-off" }, codeInput, h("div", { class: "dialog-actions" }, fileInput, fileBtn, importBtn));
  const codeView = h("div", { class: "diag-code-view", hidden: true });

  const draw = (s: Obj) => {
    const on = s.delivery_enabled === true;
    stateLine.textContent = on ? "Отправка диагностики включена" : "Отправка диагностики выключена";
    stateLine.classList.toggle("on", on);
    facts.textContent = factsOf(s);
    envNote.hidden = !s.env_override;
    onBox.hidden = !on;
    offBox.hidden = on;
  };
  const hideCode = () => {
    code = "";
    codeView.replaceChildren();
    codeView.hidden = true;
    showCode.textContent = "Показать код переноса";
  };
  const load = async () => {
    try {
      draw(await diagCall<Obj>("diag.config"));
    } catch (e) {
      say("err", errText(e));
    }
  };

  fileInput.addEventListener("change", async () => {
    const f = fileInput.files?.[0];
    fileInput.value = "";
    if (!f) return;
    try {
      codeInput.value = (await f.text()).trim();
    } catch (e) {
      say("err", "Не удалось прочитать файл: " + errText(e));
    }
  });
  importBtn.addEventListener("click", async () => {
    const text = codeInput.value.trim();
    if (!text) {
      say("err", "Вставьте код переноса");
      return;
    }
    importBtn.disabled = true;
    say(null);
    try {
      const r = await diagCall<Obj>("diag.configImport", { code: text });
      codeInput.value = "";
      draw(r);
      const probe = (r.probe && typeof r.probe === "object" ? r.probe : {}) as Obj;
      const words = probeWords(probe);
      const reached = probe.ok === true || probe.kind === "throttled";
      if (r.delivery_enabled === true && reached) say("ok", "Подключено. " + words + "." + replacementNote(r));
      else if (r.delivery_enabled === true) say("err", "Настройка сохранена, но проверка не прошла: " + words + "." + replacementNote(r));
      else say("err", "Отправка не включилась: " + words + "." + replacementNote(r));
    } catch (e) {
      codeInput.value = "";
      say("err", errText(e));
    } finally {
      importBtn.disabled = false;
    }
  });
  trial.addEventListener("click", async () => {
    trial.disabled = true;
    say(null);
    try {
      const p = await diagCall<Obj>("diag.probe", {});
      say(p.ok === true ? "ok" : "err", probeWords(p));
    } catch (e) {
      say("err", errText(e));
    } finally {
      trial.disabled = false;
    }
  });
  showCode.addEventListener("click", async () => {
    say(null);
    if (code || !codeView.hidden) {
      hideCode();
      await load();
      return;
    }
    showCode.disabled = true;
    try {
      const r = await diagCall<Obj>("diag.configExport", {});
      code = str(r?.code);
      if (!code) throw new Error("код не получен");
      const field = h("textarea", { class: "field mono diag-code", readonly: true, rows: "3", "aria-label": "Код переноса" }) as HTMLTextAreaElement;
      field.value = code;
      const pic = h("div", { class: "qr-box" });
      try {
        pic.append(drawQr(code, 3, 4));
      } catch (e) {
        pic.append(h("div", { class: "muted small", text: "QR-код не построен: " + errText(e) }));
      }
      const copyBtn = h("button", {
        class: "btn small ghost",
        type: "button",
        text: "Копировать",
        onclick: () =>
          void navigator.clipboard?.writeText(field.value).then(
            () => say("ok", "Код скопирован"),
            () => {
              field.focus();
              field.select();
            },
          ),
      });
      codeView.replaceChildren(h("div", { class: "warn-line", text: "Код секретный: в нём ключ доступа к коллектору. Не пересылайте его посторонним." }), pic, field, copyBtn);
      codeView.hidden = false;
      showCode.textContent = "Скрыть код";
    } catch (e) {
      hideCode();
      say("err", errText(e));
    } finally {
      showCode.disabled = false;
    }
  });

  body.append(stateLine, facts, envNote, onBox, offBox, codeView, err, ok);
  diagRoot = root;
  document.body.append(root);
  document.addEventListener("keydown", onKey, true);
  draw({});
  onBox.hidden = offBox.hidden = true;
  void load();
}

/** The settings' line: whether delivery is on, and the buttons of both dialogs. */
export function diagnosticsSection(): HTMLElement[] {
  const line = h("span", { class: "diag-line", text: "Отправка диагностики: …" });
  const refresh = async () => {
    try {
      const s = await diagCall<Obj>("diag.config");
      line.textContent = s.delivery_enabled === true ? "Отправка диагностики включена" : "Отправка диагностики выключена";
    } catch {
      line.textContent = "Отправка диагностики: нет связи с программой";
    }
  };
  const onClose = () => {
    if (!line.isConnected) closeListeners.delete(onClose);
    else void refresh();
  };
  closeListeners.add(onClose);
  void refresh();
  return [
    h("h3", { class: "help-h", text: "Диагностика" }),
    h(
      "div",
      { class: "set-group", "data-section": "diag" },
      h("div", { class: "set-row" }, line, h("button", { class: "btn small", type: "button", "data-act": "diag-open", text: "Подключение", onclick: openDiagDialog })),
      h("div", { class: "set-row" }, h("span", { text: "Что-то работает не так?" }), h("button", { class: "btn small", type: "button", "data-act": "issue-open", text: "Сообщить о проблеме", onclick: openIssueDialog })),
    ),
  ];
}
