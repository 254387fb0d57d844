// Trust in the workspace's own configuration: the one-line strip that asks
// for it after a start that left the folder's settings off, and the Settings
// section that lists the trusted folders and takes trust back. The program
// keeps the decision in the user's own settings, never in the workspace.
import { call } from "../data/api";
import { h } from "../core/dom";
import { coreText } from "../core/i18n";
import { icon } from "../core/icons";
import { toast } from "./dialogs";

/** The start's warnings as texts; none when the program has none or cannot say. */
async function trustWarnings(): Promise<string[]> {
  let r: unknown;
  try {
    r = await call("trust.warnings");
  } catch {
    return [];
  }
  const list = Array.isArray(r) ? r : r && typeof r === "object" && Array.isArray((r as { warnings?: unknown }).warnings) ? (r as { warnings: unknown[] }).warnings : typeof r === "string" ? [r] : [];
  return list.map((x) => (typeof x === "string" ? x : String((x as { message?: unknown })?.message ?? ""))).filter((x) => x.trim());
}

// Each warning ends by naming how to trust the folder from the command line
// ("Если файл ваш — выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1."); here the
// strip's own button does it, and the sentence says so.
const COMMAND_LINE_WAY = /(Если [^—.]*— )(?:[^.]*? или )?выставьте QUOREL_TRUST_WORKSPACE_CONFIG=\S*?\.?$/;

/** A start's warning as the strip's tooltip says it. */
export function trustWarningText(text: string): string {
  return text.trim().replace(COMMAND_LINE_WAY, "$1нажмите «Доверять этой папке».");
}

/**
 * Shows the strip when the start left the workspace's settings off: one line,
 * the program's own texts in its tooltip, and a button that trusts this folder.
 * `trusted` runs once the program has kept the decision.
 */
export async function showTrustStrip(strips: HTMLElement, trusted: () => void): Promise<void> {
  const texts = await trustWarnings();
  if (!texts.length) return;
  const text = h("span", { class: "trust-text", text: "Настройки рабочей папки выключены: она может быть чужой." });
  const strip = h("div", { class: "strip warn trust-strip", role: "status", title: texts.map(trustWarningText).join("\n\n") }, icon("warn"), text);
  const trust = h("button", { class: "btn small", type: "button", "data-act": "trust-workspace", text: "Доверять этой папке" }) as HTMLButtonElement;
  trust.addEventListener("click", async () => {
    trust.disabled = true;
    try {
      await call("trust.workspace");
    } catch (e) {
      trust.disabled = false;
      toast("Не удалось отметить папку доверенной: " + (e as Error).message, "error", 6000);
      return;
    }
    strip.remove();
    toast("Папка отмечена доверенной. MCP-серверы и задачи из неё подключатся при следующем запуске.", "ok", 6000);
    trusted();
  });
  strip.append(trust, h("button", { class: "icon-btn small", type: "button", "aria-label": "Закрыть", title: "Закрыть", onclick: () => strip.remove() }, icon("close")));
  strips.prepend(strip);
}

/** The Settings section: the trusted folders, each with a button that takes trust back. */
export function trustSection(): HTMLElement[] {
  const group = h("div", { class: "set-group trust-list", "data-section": "trust" });
  const render = async () => {
    let r: { workspaces?: unknown; current?: unknown };
    try {
      r = (await call<{ workspaces?: unknown; current?: unknown }>("trust.list")) ?? {};
    } catch (e) {
      group.replaceChildren(h("p", { class: "muted small", text: "Список недоступен: " + coreText((e as Error).message) }));
      return;
    }
    const list = Array.isArray(r.workspaces) ? r.workspaces.filter((x): x is string => typeof x === "string") : [];
    if (!list.length) {
      group.replaceChildren(h("p", { class: "muted small", text: "Нет доверенных папок." }));
      return;
    }
    group.replaceChildren(
      ...list.map((path) => {
        const revoke = h("button", { class: "btn small", type: "button", "data-act": "revoke-trust", text: "Отозвать" }) as HTMLButtonElement;
        revoke.addEventListener("click", async () => {
          revoke.disabled = true;
          try {
            await call("trust.revoke", path);
          } catch (e) {
            revoke.disabled = false;
            toast("Не удалось отозвать доверие: " + (e as Error).message, "error", 6000);
            return;
          }
          toast("Доверие отозвано. Уже подключённое отключится после перезапуска.", "ok", 6000);
          void render();
        });
        const name = h("span", { class: "trust-path", text: path + (path === r.current ? " (текущая)" : ""), title: path });
        return h("div", { class: "set-row", "data-path": path }, name, revoke);
      }),
    );
  };
  void render();
  return [h("h3", { class: "help-h", text: "Доверенные папки" }), group];
}
