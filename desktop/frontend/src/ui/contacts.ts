// The contacts registry tab: official contacts by region and role, with
// search, filters, figures and an edit dialog. Links are made only for the
// schemes a contact may use (http, https, mailto, tel).
import { call } from "../data/api";
import { h, clear } from "../core/dom";
import { icon } from "../core/icons";
import { modal } from "./dialogs";
import type { View } from "./tabs";
import { siteHref } from "./contact-links";
import { shownName } from "../core/invisible";
import { counted, plural, type Forms } from "../core/plural";

const CONTACTS: Forms = ["контакт", "контакта", "контактов"];

export interface Contact {
  region: string;
  role: string;
  title: string;
  fio: string;
  email: string;
  phone: string;
  site: string;
  address: string;
  note: string;
  verified: boolean;
  [k: string]: unknown;
}

export const ROLES: ReadonlyArray<readonly [string, string]> = [
  ["глава", "Глава региона"],
  ["экономика", "Минэкономики"],
  ["туризм", "Минтуризма"],
  ["министерство", "Министерство"],
  ["иное", "Иное"],
];
const ROLE_LABEL = new Map(ROLES);
const COLUMNS = ["Роль", "Ведомство и ФИО", "E-mail", "Телефон", "Сайт", "Адрес"];
const FILTERS = [
  ["all", "Все"],
  ["verified", "Проверенные"],
  ["unverified", "Не проверенные"],
  ["email", "С e-mail"],
] as const;
type Filter = (typeof FILTERS)[number][0];

const TEXT_KEYS = ["region", "role", "title", "fio", "email", "phone", "site", "address", "note"] as const;
const errText = (e: unknown) => String((e as Error)?.message ?? e);

function normalise(raw: Record<string, unknown>): Contact {
  const c = { ...raw } as Contact;
  for (const k of TEXT_KEYS) c[k] = typeof raw[k] === "string" ? (raw[k] as string) : "";
  c.verified = raw.verified === true;
  return c;
}

export function contactsView(): View {
  let list: Contact[] = [];
  let filter: Filter = "all";
  let search = "";
  let host: HTMLElement;
  let fresh = false;
  const stats = h("div", { class: "ct-stats" });
  const body = h("div", { class: "ct-body" });
  const regionsList = h("datalist", { id: "ct-regions" });
  // Files whose contacts could not be read: named with the reason, never
  // rewritten from here.
  const problems = h("div", { class: "ct-problems" });

  const copyBtn = (value: string) => {
    const b = h("button", { class: "icon-btn small ct-copy", type: "button", title: "Копировать", "aria-label": "Копировать" }, icon("copy"));
    b.addEventListener("click", () => {
      void navigator.clipboard?.writeText(value).then(() => {
        b.classList.add("done");
        b.title = "Скопировано";
        setTimeout(() => {
          b.classList.remove("done");
          b.title = "Копировать";
        }, 1200);
      }, () => {});
    });
    return b;
  };
  // What a cell shows, links to and copies is the value as shown: a name
  // from a file of the workspace may hide characters that reorder it.
  const cell = (raw: string, link: (v: string) => HTMLElement | null = () => null) => {
    const value = shownName(raw);
    if (!value.trim()) return h("td", { class: "muted", text: "—" });
    return h("td", null, link(value) ?? h("span", { text: value }), copyBtn(value));
  };
  // An address or a site in a narrow column wraps after "@" and "/" and
  // before a dot, a phone number between its groups, where a reader expects
  // it, never inside a name: each piece between those places is kept whole,
  // its hyphens too ("pskov-region", "00-00-00").
  const anchor = (href: string, text: string) =>
    h("a", { href, target: "_blank", rel: "noopener noreferrer" }, ...text.split(/(?<=[@/ ])|(?=\.)/).flatMap((piece, i) => {
      const whole = h("span", { class: "ct-piece", text: piece });
      return i ? [h("wbr"), whole] : [whole];
    }));

  const loadProblems = async () => {
    let found: Array<{ file: string; reason: string; detail?: string }> = [];
    try {
      const r = await call<{ problems?: unknown }>("contacts.state");
      if (r && Array.isArray(r.problems)) found = r.problems.filter((p) => p && typeof p === "object") as typeof found;
    } catch {
      /* the list itself reports a failure to load */
    }
    problems.replaceChildren(
      ...found.map((p) =>
        h(
          "div",
          { class: "err-line", role: "alert", "data-file": String(p.file) },
          h("span", { text: `Не прочитан файл ${shownName(String(p.file))}: ${String(p.reason)}. Контакты из него не показаны; файл оставлен как есть — исправьте его, и они вернутся.` }),
          // The reader's own text, for whoever mends the file.
          p.detail ? h("div", { class: "err-detail ct-problem-detail", translate: "no", text: String(p.detail) }) : null,
        ),
      ),
    );
  };

  const load = async () => {
    void loadProblems();
    try {
      const r = await call<unknown>("contacts.list");
      if (!Array.isArray(r)) throw new Error("ответ не список");
      list = r.filter((x) => x && typeof x === "object").map((x) => normalise(x as Record<string, unknown>));
      const regions = [...new Set(list.map((c) => c.region).filter(Boolean))].sort((a, b) => a.localeCompare(b, "ru"));
      regionsList.replaceChildren(...regions.map((r) => h("option", { value: shownName(r) })));
      drawStats();
      drawList();
    } catch (e) {
      clear(body);
      body.append(h("div", { class: "err-line", role: "alert", text: "Не удалось загрузить контакты: " + errText(e) }));
    }
  };

  const drawStats = () => {
    const regions = new Set(list.map((c) => c.region)).size;
    const verified = list.filter((c) => c.verified).length;
    const withMail = list.filter((c) => c.email.trim()).length;
    const fig = (n: number, label: Forms, key: string) => h("div", { class: "ct-stat", "data-stat": key }, h("b", { text: String(n) }), h("span", { text: plural(n, label) }));
    stats.replaceChildren(
      fig(regions, ["регион", "региона", "регионов"], "regions"),
      fig(list.length, CONTACTS, "contacts"),
      fig(verified, ["проверен", "проверены", "проверено"], "verified"),
      fig(withMail, ["с e-mail", "с e-mail", "с e-mail"], "email"),
      fig(list.length - verified, ["ждёт проверки", "ждут проверки", "ждут проверки"], "waiting"),
    );
  };

  const passes = (c: Contact) => {
    if (filter === "verified" && !c.verified) return false;
    if (filter === "unverified" && c.verified) return false;
    if (filter === "email" && !c.email.trim()) return false;
    const q = search.trim().toLowerCase();
    return !q || [c.region, c.title, c.fio, c.email].join(" ").toLowerCase().includes(q);
  };

  const drawList = () => {
    clear(body);
    const shown = list.map((c, i) => ({ c, i })).filter(({ c }) => passes(c));
    if (!shown.length) {
      body.append(h("div", { class: "muted ct-none", text: "Ничего не найдено" }));
      return;
    }
    const groups = new Map<string, typeof shown>();
    for (const x of shown) {
      const g = groups.get(x.c.region) ?? [];
      g.push(x);
      groups.set(x.c.region, g);
    }
    for (const region of [...groups.keys()].sort((a, b) => a.localeCompare(b, "ru"))) {
      const rows = groups.get(region)!;
      const table = h("table", { class: "ct-table" }, h("thead", null, h("tr", null, ...COLUMNS.map((c) => h("th", { scope: "col", text: c })), h("th", { scope: "col" }, h("span", { class: "sr-only", text: "Действия" })))));
      for (const { c, i } of rows) {
        const phone = shownName(c.phone).replace(/[^\d+]/g, "");
        const site = siteHref(shownName(c.site));
        const verify = h("button", { class: "btn small ct-verify" + (c.verified ? " on" : ""), type: "button", "data-act": "verify", text: c.verified ? "Проверен" : "Не проверен", title: "Отметить проверку на официальном сайте" });
        verify.addEventListener("click", () => void save({ ...c, verified: !c.verified }, (m) => alertLine(m)));
        const edit = h("button", { class: "icon-btn small", type: "button", "data-act": "edit", title: "Изменить", "aria-label": "Изменить" }, icon("edit"));
        edit.addEventListener("click", () => openEditor(c));
        table.append(
          h(
            "tr",
            { "data-index": String(i + 1), class: c.verified ? "verified" : "" },
            h("td", null, h("span", { class: "role-badge", "data-role": c.role, text: ROLE_LABEL.get(c.role) ?? shownName(c.role) })),
            h("td", null, h("div", { text: shownName(c.title) || "—" }), c.fio ? h("div", { class: "muted small", text: shownName(c.fio) }) : null),
            cell(c.email, (v) => anchor("mailto:" + v.trim(), v)),
            cell(c.phone, (v) => (phone ? anchor("tel:" + phone, v) : null)),
            cell(c.site, (v) => (site ? anchor(site, v.replace(/^https?:\/\//i, "")) : null)),
            cell(c.address),
            h("td", { class: "ct-acts" }, verify, edit),
          ),
        );
      }
      body.append(h("section", { class: "ct-region", "data-region": region }, h("h3", null, h("span", { text: shownName(region) }), h("span", { class: "muted small", text: " " + counted(rows.length, CONTACTS) })), table));
    }
  };

  const alertLine = (m: string) => {
    body.prepend(h("div", { class: "err-line", role: "alert", text: m }));
  };

  const save = async (c: Contact, fail: (m: string) => void): Promise<boolean> => {
    try {
      const r = await fetch("/api/contacts", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(c) });
      if (!r.ok) {
        let m = "HTTP " + r.status;
        try {
          const j = await r.json();
          if (j && typeof j.error === "string" && j.error) m = j.error;
        } catch {
          /* not JSON */
        }
        fail("Ошибка: " + m);
        return false;
      }
    } catch (e) {
      fail("Ошибка: " + errText(e));
      return false;
    }
    await load();
    return true;
  };

  const openEditor = (orig?: Contact) => {
    const c: Contact = orig ? { ...orig } : normalise({ role: "глава", verified: false });
    void modal((close) => {
      const input = (k: (typeof TEXT_KEYS)[number], label: string, extra: Record<string, string> = {}) => {
        const el = h("input", { class: "field", type: "text", name: k, "aria-label": label, ...extra }) as HTMLInputElement;
        el.value = c[k];
        return [el, h("label", { class: "form-row" }, h("span", { text: label }), el)] as const;
      };
      const [region, regionRow] = input("region", "Регион", { list: "ct-regions", required: "" });
      const role = h("select", { class: "field", name: "role", "aria-label": "Роль" }) as HTMLSelectElement;
      for (const [v, l] of ROLES) role.append(h("option", { value: v, text: l }));
      role.value = c.role || "глава";
      const verified = h("input", { type: "checkbox", class: "switch", name: "verified" }) as HTMLInputElement;
      verified.checked = c.verified;
      const fields = (["title", "fio", "email", "phone", "site", "address", "note"] as const).map((k) => input(k, { title: "Ведомство или должность", fio: "ФИО", email: "E-mail", phone: "Телефон", site: "Сайт", address: "Адрес", note: "Заметка" }[k]));
      const err = h("div", { class: "err-line", role: "alert", hidden: true });
      const ok = h("button", { class: "btn primary", type: "button", "data-act": "ct-save", text: "Сохранить" }) as HTMLButtonElement;
      ok.addEventListener("click", async () => {
        const next: Contact = { ...c, region: region.value.trim(), role: role.value.trim(), verified: verified.checked };
        // An edit names the contact it started from: a changed region or
        // role moves that contact instead of adding a second one.
        if (orig) next.was = { region: orig.region, role: orig.role };
        for (const [el] of fields) next[el.name as (typeof TEXT_KEYS)[number]] = el.value.trim();
        if (!next.region || !next.role) {
          err.textContent = "Укажите регион и роль";
          err.hidden = false;
          return;
        }
        ok.disabled = true;
        const saved = await save(next, (m) => {
          err.textContent = m;
          err.hidden = false;
        });
        ok.disabled = false;
        if (saved) close(true);
      });
      return h(
        "div",
        { class: "dialog ct-dialog", role: "dialog", "aria-modal": "true", "aria-label": orig ? "Контакт" : "Новый контакт" },
        h("h3", { text: orig ? "Контакт" : "Новый контакт" }),
        regionRow,
        h("label", { class: "form-row" }, h("span", { text: "Роль" }), role),
        h("label", { class: "form-row" }, h("span", { text: "Проверено на официальном сайте" }), verified),
        ...fields.map(([, row]) => row),
        err,
        h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Отмена", onclick: () => close(false) }), ok),
      );
    });
  };

  return {
    init(el) {
      if (el.dataset.mounted === "1") return;
      host = el;
      const searchInput = h("input", { class: "field ct-search", type: "search", placeholder: "Поиск: регион, ведомство, ФИО, e-mail", "aria-label": "Поиск контактов" }) as HTMLInputElement;
      searchInput.addEventListener("input", () => {
        search = searchInput.value;
        drawList();
      });
      const seg = h("div", { class: "seg ct-filters" });
      for (const [v, label] of FILTERS)
        seg.append(
          h("button", {
            type: "button",
            class: v === filter ? "active" : "",
            "data-filter": v,
            text: label,
            onclick: (e: Event) => {
              filter = v;
              for (const b of seg.children) b.classList.toggle("active", b === e.currentTarget);
              drawList();
            },
          }),
        );
      const add = h("button", { class: "btn primary small", type: "button", "data-act": "ct-add", text: "Добавить контакт", onclick: () => openEditor() });
      host.append(h("div", { class: "contacts-view" }, h("div", { class: "ct-top" }, h("h2", { text: "Реестр контактов" }), add), stats, problems, h("div", { class: "ct-tools" }, searchInput, seg), regionsList, body));
      host.dataset.mounted = "1";
      fresh = true;
      void load();
    },
    onactivate() {
      if (host && !fresh) void load();
      fresh = false;
    },
  };
}
