// The settings panel: the page's own choices and the tabs section.
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import type { TabRegistry } from "./tabs";
import { preferencesSection, pageSection, providerSection, dataSection, settingsHooks } from "./settings-sections";
import { applyTheme, pref, redrawMessages } from "./prefs";
import { infoSection } from "./updates";
import { modulesSettings } from "./modules";
import { enginesSection } from "./engines";
import { mailSection } from "./mail-settings";
import { diagnosticsSection } from "./diagnostics";
import { trustSection } from "./workspace-trust";

let root: HTMLElement | null = null;

/** Opens the settings (when closed) at a section, marked for a moment. */
export function openSettings(tabs: TabRegistry, section: string): void {
  if (!root) toggleSettings(tabs);
  const group = root?.querySelector<HTMLElement>(`[data-section="${CSS.escape(section)}"]`);
  if (!group) return;
  group.scrollIntoView({ block: "start" });
  group.classList.add("flash");
  setTimeout(() => group.classList.remove("flash"), 1600);
}

function closeSettings(): void {
  root?.remove();
  root = null;
  document.removeEventListener("keydown", onKey);
}

function onKey(e: KeyboardEvent): void {
  if (e.key === "Escape") closeSettings();
}

function toggleRow(label: string, key: string, def: boolean, onchange?: () => void): HTMLElement {
  const cb = h("input", { type: "checkbox", class: "switch" }) as HTMLInputElement;
  cb.checked = pref(key, def);
  cb.addEventListener("change", () => {
    storage.set(key, String(cb.checked));
    onchange?.();
  });
  return h("label", { class: "set-row" }, h("span", { text: label }), cb);
}

export function toggleSettings(tabs: TabRegistry): void {
  if (root) {
    closeSettings();
    return;
  }
  const theme = storage.get("quorel-theme") === "light" ? "light" : "dark";
  const seg = h("div", { class: "seg" });
  for (const [v, label] of [["dark", t("settings.dark")], ["light", t("settings.light")]] as const)
    seg.append(
      h("button", {
        type: "button",
        class: v === theme ? "active" : "",
        text: label,
        onclick: (e: Event) => {
          storage.set("quorel-theme", v);
          applyTheme();
          for (const b of seg.children) b.classList.toggle("active", b === e.currentTarget);
        },
      }),
    );
  const tabRows = h("div", { class: "set-group" });
  for (const d of tabs.list()) {
    if (d.id === "chat" || d.id === "mods") continue;
    const cb = h("input", { type: "checkbox", class: "switch" }) as HTMLInputElement;
    cb.checked = tabs.isEnabled(d.id);
    cb.addEventListener("change", () => tabs.setEnabled(d.id, cb.checked));
    tabRows.append(h("label", { class: "set-row" }, h("span", { text: t(d.label) }), cb));
  }
  const panel = h(
    "aside",
    { class: "settings-panel", role: "dialog", "aria-label": t("settings.title") },
    h("header", { class: "help-head" }, icon("gear"), h("h2", { text: t("settings.title") }), h("button", { class: "icon-btn", type: "button", "aria-label": "Закрыть", onclick: closeSettings }, icon("close"))),
    h(
      "div",
      { class: "settings-body" },
      h("h3", { class: "help-h", text: "Внешний вид" }),
      h("div", { class: "set-row" }, h("span", { text: t("settings.theme") }), seg),
      h("h3", { class: "help-h", text: "Под ответами" }),
      h(
        "div",
        { class: "set-group" },
        toggleRow("Показывать токены", "quorel-show-tokens", true, redrawMessages),
        toggleRow("Показывать время", "quorel-show-timing", true, redrawMessages),
        toggleRow("Показывать стоимость", "quorel-show-cost", true, redrawMessages),
        toggleRow("Звук по окончании долгого ответа", "quorel-notify-done", true),
      ),
      ...pageSection(),
      ...preferencesSection(settingsHooks),
      ...providerSection(() => settingsHooks.keySaved()),
      ...enginesSection(),
      ...mailSection(),
      ...diagnosticsSection(),
      h("h3", { class: "help-h", text: t("settings.tabs") }),
      tabRows,
      ...modulesSettings(),
      ...trustSection(),
      ...dataSection(settingsHooks),
      ...infoSection(),
    ),
  );
  root = h("div", { class: "help-root" }, h("div", { class: "help-back", onclick: closeSettings }), panel);
  document.body.append(root);
  document.addEventListener("keydown", onKey);
}
