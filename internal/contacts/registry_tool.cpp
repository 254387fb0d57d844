/*
 * Gives the model one tool for the contacts registry, with the `action` argument choosing the
 * operation. RegistryToolHandler takes the Store from the call's context, decodes the JSON
 * arguments into Args and calls the matching Store method. Lists and search results are turned
 * into text by RenderContacts, while the other actions answer with one line. No state is kept here
 * between calls; what lasts lives in the Store. RegistryTool ties the handler to its schema, and
 * RegisterTools adds the result to a tool registry.
 */
#include "internal/contacts/registry_tool.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/contacts/store.h"
#include "internal/tools/registry.h"
#include "internal/tools/schema.h"

namespace quorel::contacts {
namespace {

// Used when max is absent, zero or negative. The schema's text for max repeats the number, so
// change both together.
constexpr int64_t kDefaultLines = 40;

// The field names must match the keys that Decode reads. Only action lacks omitempty, though the
// handler also accepts a call without it.
std::string Schema() {
  using tools::SchemaType;
  return tools::SchemaRecord()
      .Field("action", SchemaType::String()).Desc("Действие").Enum("list,search,stats,add,verify")
      .Field("query,omitempty", SchemaType::String())
      .Desc("Поиск: регион/ведомство/ФИО/email (action=search)")
      .Field("role,omitempty", SchemaType::String()).Desc("Фильтр по роли")
      .Enum("глава,экономика,туризм,министерство,иное")
      .Field("verified,omitempty", SchemaType::Boolean()).Desc("Фильтр (search) или значение (verify)")
      .Field("region,omitempty", SchemaType::String()).Desc("Регион (add/verify)")
      .Field("title,omitempty", SchemaType::String()).Desc("Ведомство/должность (add)")
      .Field("fio,omitempty", SchemaType::String()).Desc("ФИО (add)")
      .Field("email,omitempty", SchemaType::String()).Desc("E-mail (add)")
      .Field("phone,omitempty", SchemaType::String()).Desc("Телефон (add)")
      .Field("site,omitempty", SchemaType::String()).Desc("Сайт (add)")
      .Field("address,omitempty", SchemaType::String()).Desc("Адрес (add)")
      .Field("note,omitempty", SchemaType::String()).Desc("Примечание (add)")
      .Field("max,omitempty", SchemaType::Integer()).Desc("Лимит строк ответа (default 40)")
      .Schema();
}

// Defaults stand for absent arguments. `verified` is optional because absent and false differ:
// search then applies no filter, and verify refuses the call.
struct Args {
  std::string action, query, role, region, title, fio, email, phone, site, address, note;
  std::optional<bool> verified;
  int64_t max = 0;
};

base::Result<Args> Decode(std::string_view raw) {
  // Blank arguments count as an empty object, which leaves action empty and so ends up as a list
  // call.
  if (base::TrimSpace(raw).empty()) raw = "{}";
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder d, base::ArgsDecoder::Parse(raw));
  Args a;
  // The pointers refer to fields of the local `a` and are used only before it is returned. The
  // first key that fails to decode ends the call with its error.
  const std::pair<const char*, std::string*> texts[] = {
      {"action", &a.action}, {"query", &a.query}, {"role", &a.role},   {"region", &a.region},
      {"title", &a.title},   {"fio", &a.fio},     {"email", &a.email}, {"phone", &a.phone},
      {"site", &a.site},     {"address", &a.address}, {"note", &a.note}};
  for (const auto& [key, out] : texts) QUOREL_RETURN_IF_ERROR(d.Get(key, *out));
  QUOREL_RETURN_IF_ERROR(d.Get("verified", a.verified));
  QUOREL_RETURN_IF_ERROR(d.Get("max", a.max));
  return a;
}

// The model's "add" keeps a person's verification only when it writes the
// contact back exactly as the registry holds it; any changed field needs the
// person to verify it again.
bool KeepsVerification(Store& store, const MailingContact& added) {
  auto list = store.List();
  // If the registry cannot be read, the contact counts as changed and loses its verification.
  if (!list) return false;
  // Only the key is trimmed, as an upsert does, so " глава" still finds its contact. The other
  // fields are compared exactly: an extra space in the email counts as a change.
  const std::string_view r = base::TrimSpace(added.region);
  const std::string_view ro = base::TrimSpace(added.role);
  for (const MailingContact& c : *list) {
    if (c.region != r || c.role != ro) continue;
    // The first contact with the key decides. Its source is not compared, because the tool has no
    // argument for it and a contact with a source could never match.
    return c.verified && c.title == added.title && c.fio == added.fio && c.email == added.email &&
           c.phone == added.phone && c.address == added.address && c.site == added.site &&
           c.note == added.note;
  }
  return false;
}

}  // namespace

// With 50 contacts and max 0, the header gives 50 in total and 40 shown, 40 lines follow, and the
// last line says 10 are left out.
std::string RenderContacts(const std::vector<MailingContact>& contacts, int64_t max) {
  if (contacts.empty()) return "Реестр пуст (нет записей по фильтру).";
  const size_t total = contacts.size();
  // The cast is made only after max is known to be at least 1; a negative value would turn into a
  // huge size.
  const size_t limit = max >= 1 ? static_cast<size_t>(max) : static_cast<size_t>(kDefaultLines);
  std::string out = fmt::format("Контакты ({}", total);
  if (limit < total) out += fmt::format(", показаны первые {}", limit);
  out += "):\n";
  for (size_t i = 0; i < total && i < limit; ++i) {
    const MailingContact& c = contacts[i];
    // The "-" literal makes the whole expression a temporary string, and binding it to a const
    // reference keeps it alive for this iteration.
    const std::string& person = !c.fio.empty() ? c.fio : !c.title.empty() ? c.title : "-";
    out += fmt::format("- {} · {} — {} ({}, {}", c.region, c.role, person,
                       c.verified ? "проверено" : "не проверено", c.email);
    if (!c.phone.empty()) out += fmt::format(", {}", c.phone);
    out += ")\n";
  }
  if (limit < total) out += fmt::format("… и ещё {}.\n", total - limit);
  return out;
}

tools::ToolOutput RegistryToolHandler(const base::Context& ctx, std::string_view raw) {
  Store* store = StoreFromContext(ctx);
  if (store == nullptr) {
    return base::Error(base::kUnavailable, "registry store unavailable in this context");
  }
  base::Result<Args> args = Decode(raw);
  if (!args) return args.error();
  const Args& a = *args;
  // Only ASCII case is folded, so "LIST" works; the error for an unknown action quotes the text as
  // it was sent.
  const std::string action = base::ToLowerAscii(a.action);
  if (action.empty() || action == "list") {
    auto list = store->List();
    if (!list) return list.error();
    return RenderContacts(*list, a.max);
  }
  if (action == "search") {
    auto found = store->Search(a.query, a.role, a.verified, a.max);
    if (!found) return found.error();
    return RenderContacts(*found, a.max);
  }
  if (action == "stats") {
    auto s = store->Statistics();
    if (!s) return s.error();
    return fmt::format("Реестр: {} контактов, {} регионов, {} проверено, {} с e-mail.", s->total,
                       s->regions, s->verified, s->with_email);
  }
  if (action == "add") {
    MailingContact c{.region = a.region,
                     .role = a.role,
                     .title = a.title,
                     .fio = a.fio,
                     .email = a.email,
                     .phone = a.phone,
                     .address = a.address,
                     .site = a.site,
                     .note = a.note};
    // Must run before the upsert, which replaces the stored contact it compares with, and before
    // `c` is moved from. A `verified` argument sent with add is ignored, so add cannot mark a
    // contact as verified by itself.
    c.verified = KeepsVerification(*store, c);
    if (base::Result<> r = store->Upsert(std::move(c)); !r) return r.error();
    // Built from `a`, since `c` has been moved from by now.
    return fmt::format("Добавлено/обновлено: {} [{}] ({}).", a.region, a.role, a.title);
  }
  if (action == "verify") {
    // Tests whether the flag was given, not its value, so verified=false passes and clears the
    // mark.
    if (!a.verified) return base::Error(base::kInvalidArgument, "verify requires verified=true|false");
    if (base::Result<> r = store->SetVerified(a.region, a.role, *a.verified); !r) return r.error();
    return fmt::format("Статус {} [{}] → verified={}.", a.region, a.role, *a.verified);
  }
  return base::MakeError(base::kInvalidArgument,
                         "unknown action {} (use list|search|stats|add|verify)",
                         base::Quote(a.action));
}

// The handler is a plain function that finds its Store through the context, so the record holds no
// workspace state. Repeating a call leaves the same contact: add replaces by region and role, and
// verify sets the given value instead of flipping it.
tools::Tool RegistryTool() {
  return tools::Tool{
      .name = "registry",
      .description =
          "Реестр контактов регионов (mailing/). Actions: list — все; search — поиск "
          "(query/role/verified); stats — сводка; add — upsert записи (region+role ключ, "
          "перекрывает данные волн); verify — переключить статус проверки "
          "(region+role+verified). Read-only actions (list/search/stats) не пишут; add/verify "
          "пишут в mailing/custom.json.",
      .input_schema = Schema(),
      .handler = &RegistryToolHandler,
      .risk = std::string(tools::kRiskMedium),
      .side_effect = "add/verify пишет в mailing/custom.json",
      .idempotent = true,
      .recoverable = true,
  };
}

void RegisterTools(tools::Registry& registry) { registry.Register(RegistryTool()); }

}  // namespace quorel::contacts
