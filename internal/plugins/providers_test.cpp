/*
 * Checks which providers Activate runs, what it logs and how the table treats a repeated id. Tests
 * use a local ProviderTable instead of the process-wide one, so registrations do not leak between
 * them, and read the effect from a real tool registry and the captured log lines.
 */
#include "internal/plugins/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/tools/registry.h"

namespace quorel::plugins {
namespace {

using base::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lambda captures `tool` by value because it runs later, inside Activate, when the parameter
// is gone.
Provider AddsTool(std::string id, std::string tool) {
  return {std::move(id), [tool](tools::Registry& r) -> base::Result<> {
            r.Register(tools::Tool{.name = tool, .description = "d", .input_schema = "{}"});
            return base::Ok();
          }};
}

std::vector<std::string> Names(const tools::Registry& r) {
  std::vector<std::string> out;
  for (const tools::Tool& t : r.List()) out.push_back(t.name);
  return out;
}

TEST(ActivateTest, OnlyProvidersNamedByAManifestAddTheirTools) {
  ProviderTable table;
  table.Register(AddsTool("mailing.registry", "registry"));
  table.Register(AddsTool("unnamed", "never"));
  table.Register({"broken", [](tools::Registry&) -> base::Result<> {
                    return base::Error("no store");
                  }});
  table.Register({"empty", nullptr});
  tools::Registry reg;
  LogCapture logs;
  // The four manifests cover an unknown id, a failing provider, one without a callback and a
  // working one. The failing one comes before the working one, so the test also proves that
  // activation goes on after an error.
  Activate({Manifest{.id = "nobody-knows", .name = "?"}, Manifest{.id = "broken", .name = "B"},
            Manifest{.id = "empty"}, Manifest{.id = "mailing.registry", .name = "Реестр"}},
           reg, table);
  EXPECT_THAT(Names(reg), ElementsAre("registry"));
  // Exactly two lines: the unknown id and the empty provider are passed over silently.
  EXPECT_THAT(logs.Lines(), ElementsAre("⚠ плагин broken: инструменты не подключены: no store",
                                        "▲ плагин включён: mailing.registry (Реестр)"));
}

TEST(ActivateTest, ALaterProviderOfTheSameIdReplacesTheEarlier) {
  ProviderTable table;
  table.Register(AddsTool("p", "first"));
  table.Register(AddsTool("p", "second"));
  tools::Registry reg;
  LogCapture logs;
  Activate({Manifest{.id = "p", .name = "P"}}, reg, table);
  EXPECT_THAT(Names(reg), ElementsAre("second"));
  EXPECT_FALSE(table.Find("q").has_value());
}

TEST(ActivateTest, NoManifestsActivateNothing) {
  ProviderTable table;
  table.Register(AddsTool("p", "tool"));
  tools::Registry reg;
  LogCapture logs;
  // A registered provider alone does nothing; a manifest has to name it.
  Activate({}, reg, table);
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

}  // namespace
}  // namespace quorel::plugins
