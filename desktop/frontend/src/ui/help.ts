// The help panel: slides in from the right; searchable; examples go into the composer.
import { h, clear } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import { HELP, type HelpSection } from "./help-content";
import { helpMatches } from "./help-search";

let panel: HTMLElement | null = null;
let activeTab: HelpSection["id"] = "about";
let query = "";

const matches = helpMatches;

function paragraphs(text: string): HTMLElement {
  const box = h("div", { class: "help-text" });
  for (const p of text.split(/\n{2,}/)) box.append(h("p", { text: p }));
  return box;
}

function collapsible(title: string, body: HTMLElement): HTMLElement {
  const card = h("div", { class: "help-card" });
  const head = h("button", { class: "help-card-head", type: "button", "aria-expanded": "false" }, icon("chevron"), h("span", { text: title }));
  body.classList.add("help-card-body");
  body.hidden = true;
  head.addEventListener("click", () => {
    body.hidden = !body.hidden;
    head.setAttribute("aria-expanded", String(!body.hidden));
    card.classList.toggle("open", !body.hidden);
  });
  card.append(head, body);
  return card;
}

function trySample(prompt: string): void {
  closeHelp();
  const input = document.getElementById("composer-input") as HTMLTextAreaElement | null;
  if (!input) return;
  input.value = prompt;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
  input.focus();
  const chat = document.getElementById("chat");
  if (chat) chat.scrollTop = chat.scrollHeight;
}

/** Entries of a section that pass the search (all of them without one). */
function sectionEntries(s: HelpSection, q: string): HTMLElement[] {
  const out: HTMLElement[] = [];
  switch (s.id) {
    case "about":
      if (!q || matches(q, s.title, s.text)) out.push(paragraphs(s.text));
      break;
    case "features":
      for (const c of s.cards) if (!q || matches(q, s.title, c.title, c.text)) out.push(collapsible(c.title, paragraphs(c.text)));
      break;
    case "examples":
      for (const it of s.items)
        if (!q || matches(q, s.title, it.label, it.prompt))
          out.push(
            h(
              "div",
              { class: "help-example" },
              h("button", { class: "btn small primary", type: "button", text: "Попробовать", onclick: () => trySample(it.prompt) }),
              h("div", null, h("strong", { text: it.label }), h("p", { class: "muted", text: it.prompt })),
            ),
          );
      break;
    case "faq":
      for (const it of s.items) if (!q || matches(q, s.title, it.q, it.a)) out.push(collapsible(it.q, h("p", { text: it.a })));
      break;
  }
  return out;
}

function renderContent(): void {
  if (!panel) return;
  const content = panel.querySelector<HTMLElement>(".help-content")!;
  clear(content);
  for (const b of panel.querySelectorAll<HTMLElement>(".help-tabs button")) {
    b.classList.toggle("active", !query && b.dataset.tab === activeTab);
    b.setAttribute("aria-selected", String(!query && b.dataset.tab === activeTab));
  }
  if (!query) {
    const s = HELP.find((x) => x.id === activeTab)!;
    content.append(h("h3", { class: "help-h", text: s.title }), ...sectionEntries(s, ""));
    return;
  }
  let any = false;
  for (const s of HELP) {
    const entries = sectionEntries(s, query);
    if (!entries.length) continue;
    any = true;
    content.append(h("section", { class: "help-section", "data-section": s.id }, h("h3", { class: "help-h", text: s.title }), ...entries));
  }
  if (!any) content.append(h("p", { class: "muted help-none", text: "По запросу «" + query + "» ничего не найдено." }));
}

function onKey(e: KeyboardEvent): void {
  if (e.key === "Escape") closeHelp();
}

export function helpOpen(): boolean {
  return !!panel;
}

export function closeHelp(): void {
  if (!panel) return;
  const p = panel;
  panel = null;
  document.removeEventListener("keydown", onKey);
  // While it slides out it takes no focus and keeps none.
  p.inert = true;
  p.classList.add("closing");
  setTimeout(() => p.remove(), 160);
}

export function toggleHelp(): void {
  if (panel) {
    closeHelp();
    return;
  }
  query = "";
  const search = h("input", { class: "field help-search", type: "search", placeholder: "Поиск по справке…", "aria-label": "Поиск по справке" }) as HTMLInputElement;
  search.addEventListener("input", () => {
    query = search.value.trim();
    renderContent();
  });
  const tabs = h("div", { class: "help-tabs", role: "tablist" });
  for (const s of HELP)
    tabs.append(
      h("button", {
        type: "button",
        role: "tab",
        "data-tab": s.id,
        text: s.title,
        onclick: () => {
          activeTab = s.id;
          query = "";
          search.value = "";
          renderContent();
        },
      }),
    );
  const aside = h(
    "aside",
    // A dialog to the keyboard: Tab stays in it while it is open, and the focus goes back to the book button on close.
    { class: "help-panel", role: "dialog", "aria-label": t("wiki.title", "Справка") },
    h("header", { class: "help-head" }, icon("book"), h("h2", { text: t("wiki.title", "Справка") }), h("button", { class: "icon-btn", type: "button", "aria-label": "Закрыть", title: "Закрыть", onclick: closeHelp }, icon("close"))),
    search,
    tabs,
    h("div", { class: "help-content" }),
    h("footer", { class: "help-foot muted small", text: t("product") + " — ассистент для работы с файлами и документами" }),
  );
  const back = h("div", { class: "help-back", onclick: closeHelp });
  panel = h("div", { class: "help-root" }, back, aside);
  document.body.append(panel);
  document.addEventListener("keydown", onKey);
  renderContent();
  setTimeout(() => search.focus(), 60);
}
