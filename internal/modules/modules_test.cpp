/*
 * Builds module folders in temporary directories and checks what the module functions make of
 * them: the listed records, the reasons given for unusable manifests, installing, removing, and
 * the mapping of page addresses and file names. Since those functions keep no state, a test writes
 * files, makes a call, and compares the record, error or path that comes back. Several tests walk
 * a table of inputs, with a trace that names the failing row. Reasons are compared as whole
 * strings, so rewording a message in the module code means changing it here as well.
 */
#include "internal/modules/modules.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"

namespace quorel::modules {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// The token reaches the bridge through env and not through bridgeArgs, and the window still has to
// come out usable. A blank tool name counts as none: "open" makes can_show true, " " leaves
// can_preview false.
constexpr std::string_view kAppWindow = R"({"kind":"app","unconfined":true,
  "channel":{"command":"python3","gui":"viewer",
  "window":{"controlArgs":["--port","{port}","--token","{token}"],
  "bridgeArgs":["--connect","{port}"],"env":{"VIEWER_TOKEN":"{token}"},
  "unconfined":true,"openTool":"open","previewTool":" "}}})";

// Twelve things go into one root and nine are listed. "notes", ".hidden" and the loose file get no
// record at all, while a folder whose manifest is unusable is listed with the reason.
TEST(ModulesTest, FoldersBecomeRecords) {
  TempDir root;
  root.Write("notes/readme.txt", "just text");  // claims nothing
  root.Write("shout/PAGE.HTML", "<p>");         // page by fallback
  // The manifest names a page that does not exist; index.html takes its place and the module stays
  // "ok".
  root.Write("fallback/module.json", R"({"entry":"missing.html"})");
  root.Write("fallback/index.html", "<p>");
  root.Write("bare/module.json", R"({"kind":"app"})");
  root.Write("case/module.json", R"({"id":"Case"})");
  root.Write("broken/module.json", R"({"title": 3})");
  // Kind values are matched with their case, so "App" is unknown, although key names are not, as
  // the last row of AppManifestRules shows.
  root.Write("weird/module.json", R"({"kind":"App"})");
  // Unlike "notes", this folder has a manifest, and that alone is enough to list it, here with an
  // error for the lack of a page.
  root.Write("empty/module.json", R"({})");
  root.Write("viewer/module.json", kAppWindow);
  root.Write("nowin/module.json", R"({"kind":"app","unconfined":true,"channel":{"command":"x"}})");
  root.Write(".hidden/index.html", "<p>");
  root.Write("loose.html", "<p>");

  std::vector<Entry> list = List(root.path());
  std::vector<std::string> ids;
  for (const Entry& e : list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "broken", "case", "empty", "fallback", "nowin",
                                           "shout", "viewer", "weird"}));

  struct Want {
    std::string_view id, state, reason, entry;
  };
  const Want wants[] = {
      {"bare", "error", "app module declares no channel command", ""},
      {"broken", "error", "module.json is not readable JSON", ""},
      {"case", "error", R"(manifest id "Case" does not match the folder name "case")", ""},
      {"empty", "error", "module folder holds no page", ""},
      {"fallback", "ok", "", "index.html"},
      {"nowin", "ok", "", ""},
      {"shout", "ok", "", "PAGE.HTML"},
      {"viewer", "ok", "", ""},
      {"weird", "error", R"(unknown module kind "App")", ""},
  };
  // Goes through Find instead of the list above, so it also checks that a module in error can
  // still be looked up.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto found = Find(root.path(), w.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dir, root.path() / w.id);
    EXPECT_EQ(found->entry.state, w.state);
    EXPECT_EQ(found->entry.reason, w.reason);
    EXPECT_EQ(found->entry.entry, w.entry);
  }
  auto bare = Find(root.path(), "bare");
  // A manifest already in error gets neither a window nor a window reason. "nowin" below is the
  // other case: the module is "ok" and only its window is explained away.
  EXPECT_FALSE(bare->entry.window);
  EXPECT_TRUE(bare->entry.window_reason.empty());
  auto nowin = Find(root.path(), "nowin");
  EXPECT_EQ(nowin->entry.window_reason, "no window declared in the manifest (channel.window)");
  auto viewer = Find(root.path(), "viewer");
  ASSERT_TRUE(viewer->entry.window);
  EXPECT_TRUE(viewer->entry.window->can_show);
  EXPECT_FALSE(viewer->entry.window->can_preview);
  // Pins which empty fields are written: "entry" stays although empty and "open" although false,
  // while reason, formats, recent, port and the false canPreview are left out.
  EXPECT_EQ(EntryJson(viewer->entry).dump(),
            R"({"entry":"","icon":"doc","id":"viewer","kind":"app","state":"ok","title":"viewer",)"
            R"("unconfined":true,"window":{"canShow":true,"open":false,"unconfined":true}})");
  // With a mismatched manifest id the folder name is the one that counts, both for the lookup and
  // for the default title.
  auto c = Find(root.path(), "case");
  EXPECT_EQ(c->entry.title, "case");
  EXPECT_EQ(c->entry.icon, "doc");
  EXPECT_FALSE(Find(root.path(), "notes"));
  EXPECT_TRUE(List(root / "missing").empty());
}

TEST(ModulesTest, AppManifestRules) {
  struct Case {
    std::string_view manifest, reason;
  };
  // The rows between the first and the last each break one rule. The write-root row keeps a valid
  // readFlag, so that the check gets as far as the write side, and a command of two blanks counts
  // as no command.
  const Case cases[] = {
      {R"({"kind":"app","channel":{"command":"x"},"unconfined":true})", ""},
      {R"({"kind":"app","channel":{"command":"x","readFlag":"-r"},"unconfined":true,
           "roots":{"read":["/a"]}})",
       "app module declares access roots and unconfined at once"},
      {R"({"kind":"app","channel":{"command":"x","readFlag":"-r"},"roots":{"read":["/a"," /b "]}})",
       "app module lists 2 read roots; the program takes one"},
      {R"({"kind":"app","channel":{"command":"x"},"roots":{"read":["/a"]}})",
       "app module declares read roots but no channel.readFlag to pass them"},
      {R"({"kind":"app","channel":{"command":"x","readFlag":"-r"},"roots":{"read":["/a"],"write":["/w"]}})",
       "app module declares write roots but no channel.writeFlag to pass them"},
      {R"({"kind":"app","channel":{"command":"  "},"unconfined":true})",
       "app module declares no channel command"},
      {R"({"kind":"app","channel":{"command":"x"}})",
       "app module declares no access roots; the program confines nothing without them "
       "(declare \"unconfined\": true if the program has no root switch at all)"},
      {R"({"KIND":"app","Channel":{"Command":"x"},"unconfined":true})", ""},
  };
  TempDir root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    // Each manifest gets a folder of its own, "m0" to "m7", so no row can see the one before it.
    std::string id = "m" + std::to_string(n++);
    root.Write(id + "/module.json", c.manifest);
    auto found = Find(root.path(), id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entry.reason, c.reason);
  }
}

TEST(ModulesTest, WindowCheck) {
  // Splices the window text into an otherwise fixed app manifest. The second argument is the
  // module's own unconfined flag, not the one inside the window.
  auto with_window = [](std::string_view window, bool unconfined = false) {
    std::string text =
        std::string(R"({"kind":"app","unconfined":)") + (unconfined ? "true" : "false") +
        R"(,"channel":{"command":"x","gui":"g","window":)" + std::string(window) + "}}";
    auto m = ParseManifest(text);
    EXPECT_TRUE(m) << text;
    return WindowCheck(*m);
  };
  // The accepted form that the cases below vary: both argument lists, a root flag, and {token} on
  // neither side.
  EXPECT_EQ(with_window(R"({"controlArgs":["{port}"],"bridgeArgs":["{port}"],"readFlag":"-r"})"),
            "");
  // This window lacks bounds as well, yet the missing controlArgs are what gets reported: that
  // check comes first.
  EXPECT_EQ(with_window(R"({"bridgeArgs":["{port}"]})"),
            "channel.window declares no controlArgs: how the program is told to serve a control "
            "channel is its own word");
  // {token} has to appear on both sides or on neither; this case and the next break the rule from
  // either side.
  EXPECT_EQ(with_window(R"({"controlArgs":["{port}"],"bridgeArgs":["{token}"],"readFlag":"-r"})"),
            "channel.window names {token} for the bridge but not in controlArgs: the program "
            "would mint its own token and the bridge would carry another");
  EXPECT_EQ(with_window(R"({"controlArgs":["{token}"],"bridgeArgs":["{port}"],"readFlag":"-r"})"),
            "channel.window takes {token} in controlArgs but the bridge names none: the window "
            "would wait for a token the bridge never presents");
  EXPECT_EQ(
      with_window(R"({"controlArgs":["a"],"bridgeArgs":["b"],"unconfined":true,"writeFlag":"-w"})"),
      "channel.window declares root flags and unconfined at once");
  EXPECT_EQ(with_window(R"({"controlArgs":["a"],"bridgeArgs":["b"],"readFlag":"-r"})", true),
            "the module is unconfined but its window claims to be confined");
  EXPECT_EQ(with_window(R"({"controlArgs":["a"],"bridgeArgs":["b"]})"),
            "channel.window declares neither root flags nor \"unconfined\": the window would be "
            "wider than the channel and nothing would say so");
}

TEST(ModulesTest, InstallCopiesAndRefuses) {
  TempDir src, root;
  src.Write("editor/index.html", "<p>hi</p>");
  src.Write("editor/assets/app.js", "x");
  ::chmod((src / "editor/assets/app.js").c_str(), 0750);
  // "mods" does not exist yet, so Install has to create it. The source ends in a slash, where the
  // path's last component is empty, and the name must still come out as "editor".
  auto installed = Install(root / "mods", src / "editor/");
  ASSERT_TRUE(installed) << installed.error().What();
  EXPECT_EQ(installed->id, "editor");
  EXPECT_EQ(root.Read("mods/editor/assets/app.js"), "x");
  // The copy keeps the mode of the source file. Masking with perms::all leaves just the owner,
  // group and other bits to compare.
  EXPECT_EQ(fs::status(root / "mods/editor/assets/app.js").permissions() & fs::perms::all,
            fs::perms(0750));

  // Refusals before anything is copied.
  src.Write(".dot/index.html", "<p>");
  src.Write("core/index.html", "<p>");
  // An id that differs from the folder name stops an install, whereas the same mismatch in a
  // folder already in the root is listed as an error.
  src.Write("named/module.json", R"({"id":"other"})");
  src.Write("named/index.html", "<p>");
  src.Write("text/readme.txt", "t");
  struct Case {
    std::string_view dir;
    const base::ErrorId* want;
  };
  // A missing source and a folder without a page share one error. "editor" is a good source,
  // refused because it was installed above.
  const Case cases[] = {
      {".dot", &kErrBadModuleName}, {"core", &kErrReservedName}, {"named", &kErrBadModuleName},
      {"text", &kErrNotAModule},    {"absent", &kErrNotAModule}, {"editor", &kErrAlreadyThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = Install(root / "mods", src / c.dir);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().What();
  }
  // The refused second install must leave the first copy as it was.
  EXPECT_EQ(root.Read("mods/editor/index.html"), "<p>hi</p>");

  // A link inside, or a copy that turns out unusable, leaves nothing behind.
  src.Write("linked/index.html", "<p>");
  fs::create_symlink("/etc/passwd", src / "linked/passwd");
  auto linked = Install(root / "mods", src / "linked");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(kErrNestedSymlink));
  // The link is named by its path inside the module folder, not by its full path.
  EXPECT_EQ(linked.error().What(), "modules: module folder contains a symlink: passwd");
  EXPECT_FALSE(fs::exists(root / "mods/linked"));

  // Has both a manifest and a page, so it counts as a module; the unknown kind then comes back
  // wrapped in kErrModuleUnusable, with the reason a listing would give.
  src.Write("bad/module.json", R"({"kind":"viewer"})");
  src.Write("bad/index.html", "<p>");
  auto bad = Install(root / "mods", src / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            R"(modules: installed module cannot be used: unknown module kind "viewer")");
  EXPECT_FALSE(fs::exists(root / "mods/bad"));
}

TEST(ModulesTest, Remove) {
  TempDir root;
  root.Write("ed/index.html", "<p>");
  root.Write("file", "x");
  // Names are judged before the disk is consulted: ".." does exist as a directory, and "core" is
  // refused although no such folder was written.
  EXPECT_TRUE(Remove(root.path(), "../x").error().Is(kErrBadModuleName));
  EXPECT_TRUE(Remove(root.path(), "..").error().Is(kErrBadModuleName));
  EXPECT_TRUE(Remove(root.path(), "core").error().Is(kErrReservedName));
  // A plain file in the root is no module and is reported just like a missing one.
  EXPECT_TRUE(Remove(root.path(), "file").error().Is(kErrNotInstalled));
  EXPECT_TRUE(Remove(root.path(), "gone").error().Is(kErrNotInstalled));
  auto removed = Remove(root.path(), "ed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, root / "ed");
  EXPECT_FALSE(fs::exists(root / "ed"));
}

TEST(ModulesTest, FilePathAcceptsOnlyPlainPaths) {
  struct Case {
    std::string_view rest;
    std::optional<std::string> want;
  };
  // The address is decoded first and judged afterwards, so "%2e%2e" and "a%2F..%2Fx" fail like
  // their plain forms. A "+" stays a plus, a backslash becomes a slash, and a segment that starts
  // with a dot is refused at any depth.
  const Case cases[] = {
      {"index.html", "index.html"},     {"assets/my file.js", "assets/my file.js"},
      {"a%20b/c+d.css", "a b/c+d.css"}, {"a\\b.js", "a/b.js"},
      {"../x", std::nullopt},           {"a/../x", std::nullopt},
      {"%2e%2e", std::nullopt},         {"a%2F..%2Fx", std::nullopt},
      {"a//b", std::nullopt},           {"a/", std::nullopt},
      {"/etc/passwd", std::nullopt},    {".git/config", std::nullopt},
      {"a/.env", std::nullopt},         {"", std::nullopt},
      {"a%00b", std::nullopt},          {"bad%zz", std::nullopt},
      {"cut%2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(FilePath(c.rest), c.want);
  }
}

TEST(ModulesTest, ContentTypes) {
  EXPECT_EQ(ContentType("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("a/b.woff2"), "font/woff2");
  EXPECT_EQ(ContentType("site.webmanifest"), "application/manifest+json; charset=utf-8");
  // A name without an extension has no type, and in "v1.0/README" the dot belongs to the folder.
  // "photo.jpg" is empty too: the node fills that gap from its own table.
  EXPECT_EQ(ContentType("README"), "");
  EXPECT_EQ(ContentType("v1.0/README"), "");
  EXPECT_EQ(ContentType("photo.jpg"), "");
}

TEST(ModulesTest, RootAndChoicePath) {
  ::setenv("QUOREL_MODULES_DIR", "  /tmp/mods ", 1);
  EXPECT_EQ(Root(), fs::path("/tmp/mods"));
  // The trailing slash must not count as a level of its own, or the file would land inside the
  // modules root.
  EXPECT_EQ(ChoicePath("/tmp/mods/"), fs::path("/tmp/handlers.json"));
  ::setenv("QUOREL_MODULES_DIR", " ", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // A variable holding just blanks counts as unset, so the lookup moves on to XDG_DATA_HOME.
  EXPECT_EQ(Root(), fs::path("/data/quorel/modules"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Root(), fs::path("/home/u/.local/share/quorel/modules"));
  ::unsetenv("QUOREL_MODULES_DIR");
}

}  // namespace
}  // namespace quorel::modules
