// The settings' mail section: the SMTP server letters go out through, with
// presets for the common public services, checked by a test letter before
// it is saved.
import { call } from "../data/api";
import { h } from "../core/dom";
import { toast } from "./dialogs";

export interface MailPreset {
  label: string;
  host: string;
  port: number;
  secure: boolean;
}

export const MAIL_PRESETS: Record<string, MailPreset> = {
  yandex: { label: "Яндекс", host: "smtp.yandex.ru", port: 465, secure: true },
  mailru: { label: "Mail.ru", host: "smtp.mail.ru", port: 465, secure: true },
  gmail: { label: "Gmail", host: "smtp.gmail.com", port: 587, secure: false },
  custom: { label: "Свой сервер", host: "", port: 465, secure: true },
};

const errText = (e: unknown) => String((e as Error)?.message ?? e);

export function mailSection(): HTMLElement[] {
  const field = (name: string, label: string, type = "text", placeholder = "") => h("input", { class: "field", type, name, placeholder, "aria-label": label, autocomplete: type === "password" ? "new-password" : "off" }) as HTMLInputElement;
  const provider = h("select", { class: "field set-select", name: "smtp_provider", "aria-label": "Почтовый сервис" }) as HTMLSelectElement;
  for (const [v, p] of Object.entries(MAIL_PRESETS)) provider.append(h("option", { value: v, text: p.label }));
  const host = field("smtp_host", "Сервер", "text", "smtp.example.ru");
  const port = field("smtp_port", "Порт", "number");
  const secure = h("input", { type: "checkbox", class: "switch", name: "smtp_secure" }) as HTMLInputElement;
  const user = field("smtp_user", "Адрес (логин)", "email", "адрес@пример.рф");
  const pass = field("smtp_pass", "Пароль", "password", "пароль приложения");
  const fromName = field("smtp_from_name", "Имя отправителя", "text", "Имя отправителя");
  const status = h("div", { class: "muted small mail-status", role: "status" });
  // Why the workspace's own mail settings are not in use, when they are not.
  const warning = h("div", { class: "err-line small mail-warning", role: "alert", hidden: true });
  // Why the last check failed: the server's or the mail library's words after ours.
  const failure = h("div", { class: "err-line small mail-error", role: "alert", hidden: true });
  const showFailure = (detail: string) => {
    failure.replaceChildren(h("span", { text: "Не удалось проверить почту, настройки не сохранены" + (detail ? ": " : ".") }), detail ? h("span", { class: "mail-error-detail", translate: "no", text: detail }) : "");
    failure.hidden = false;
  };
  const applyPreset = (name: string) => {
    const p = MAIL_PRESETS[name] ?? MAIL_PRESETS.custom;
    host.value = p.host;
    port.value = String(p.port);
    secure.checked = p.secure;
  };
  provider.addEventListener("change", () => applyPreset(provider.value));
  applyPreset("yandex");

  const refresh = async () => {
    try {
      const c = await call<Record<string, unknown>>("smtp.get");
      warning.textContent = typeof c?.warning === "string" ? c.warning : "";
      warning.hidden = !warning.textContent;
      if (!c?.configured) {
        status.textContent = "Почта не настроена";
        return;
      }
      const sender = String(c.from || c.user || "");
      status.textContent = sender + " — настроено";
      provider.value = MAIL_PRESETS[String(c.provider)] ? String(c.provider) : "custom";
      host.value = String(c.host ?? "");
      port.value = String(Number(c.port) || 465);
      secure.checked = c.secure === true;
      user.value = String(c.user ?? "");
      fromName.value = String(c.from_name ?? "");
      pass.placeholder = c.pass_set ? "сохранён; оставьте пустым" : "пароль приложения";
    } catch {
      status.textContent = "Настройки почты недоступны";
    }
  };

  const save = h("button", { class: "btn primary small", type: "button", "data-act": "smtp-save", text: "Проверить и сохранить" }) as HTMLButtonElement;
  save.addEventListener("click", async () => {
    const n = parseInt(port.value, 10);
    const form = {
      provider: provider.value,
      host: host.value.trim(),
      port: Number.isFinite(n) ? n : 0,
      secure: secure.checked,
      user: user.value.trim(),
      pass: pass.value,
      from: user.value.trim(),
      from_name: fromName.value.trim(),
    };
    if (!form.user || !form.host) {
      toast("Укажите сервер и адрес почты", "error");
      return;
    }
    save.disabled = true;
    save.textContent = "Проверяю…";
    failure.hidden = true;
    try {
      const test = await call<Record<string, unknown>>("smtp.test", form);
      if (test?.ok !== true) throw new Error(String(test?.error ?? ""));
      const r = await call<Record<string, unknown>>("smtp.update", form);
      if (r?.ok !== true) throw new Error(String(r?.error ?? "Не удалось сохранить"));
      pass.value = "";
      toast("Почта проверена и сохранена", "ok");
      await refresh();
    } catch (e) {
      // The form says what happened where the user looks: the status no longer claims nothing was tried.
      showFailure(errText(e));
      status.textContent = "Проверка не прошла";
    } finally {
      save.disabled = false;
      save.textContent = "Проверить и сохранить";
    }
  });
  void refresh();
  const row = (label: string, el: HTMLElement) => h("label", { class: "set-row" }, h("span", { text: label }), el);
  return [
    h("h3", { class: "help-h", id: "settings-mail", text: "Почта (SMTP)" }),
    h(
      "div",
      { class: "set-group", "data-section": "mail" },
      status,
      warning,
      row("Сервис", provider),
      row("Сервер", host),
      row("Порт", port),
      row("Шифрование с первого байта", secure),
      row("Адрес (логин)", user),
      row("Пароль", pass),
      row("Имя отправителя", fromName),
      h("div", { class: "set-row" }, h("span"), save),
      failure,
    ),
  ];
}
