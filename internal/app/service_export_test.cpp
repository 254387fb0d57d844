/*
 * Exercises the service's exports end to end: each fixture test builds a service over a temporary
 * state folder, calls it, and checks the result fields, the files on disk or the refusal. A fixed
 * clock and a fixed time zone make the stamped file names exact, and a fake model supplies queued
 * replies for the correction step. Content is verified by reading an exported DOCX back through
 * the service's own HTML conversion. The full-disk test mounts a small file system over the state
 * folder before the service is made, and skips itself where mounting is not allowed.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/replies.h"
#include "internal/app/export_request.h"
#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/app/file_ops.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/errno_error.h"
#include "internal/base/file.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/docedit/records.h"
#include "internal/document/testing/raw_zip.h"
#include "internal/provider/testing/fake_provider.h"

namespace quorel::app {
namespace {

using testing::Reply;
using testing::ExpectHttp;

using base::Context;
using provider::testing::FakeProvider;

// Holds what the tests share. A test calls Make before it uses service_, and queues replies on
// model_ before the call that consumes them.
class ExportTest : public ::testing::Test {
 protected:
  // File stamps are made in local time, so the expected "20260102-030405" holds only with the zone
  // pinned.
  void SetUp() override { env_.Set("TZ", "UTC"); }
  void TearDown() override {
    // A test that skips before calling Make leaves service_ null.
    if (service_) {
      ASSERT_TRUE(service_->Close().has_value());
    }
  }
  // A service whose "correct_text" runs over `model`, or without any model.
  void Make(bool with_model) {
    // Stays null without a model, and the service then has no engine to run "correct_text" on.
    std::unique_ptr<engine::Manager> engines;
    if (with_model) {
      engines = std::make_unique<engine::Manager>("");
      // The engine shares model_ with the fixture, so a test can queue replies and inspect
      // requests after the service has taken the manager over.
      engines->RegisterFunction(
          {"correct_text", "Коррекция текста",
           {{.engine = {"doc", "Doc", "api", false}, .provider = model_}}});
    }
    service_ = std::make_unique<Service>(ServiceConfig{
        .state_dir = ws_ / ".quorel", .engines = std::move(engines), .clock = &clock_});
  }
  // Reads from the path in the result, which also proves that the path is right. Pass only the
  // result of a successful export, as the read is dereferenced at once.
  std::string Exported(const ExportResult& r) { return *base::ReadFile(r.path, 64 << 20); }
  // The text of an exported DOCX, read back through the editor HTML.
  std::string DocxText(const ExportResult& r) {
    base::Result<std::string> html = service_->DocxToHTML(ctx_, Exported(r));
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(html.has_value()) << html.error().What();
    return html ? *html : "";
  }

  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  base::testing::TempDir ws_;
  base::testing::FakeClock clock_;  // 2026-01-02T03:04:05Z
  std::shared_ptr<FakeProvider> model_ = std::make_shared<FakeProvider>("doc", "doc-model");
  // Declared last so that it is destroyed first, while the clock it points to and the temporary
  // folder still exist.
  std::unique_ptr<Service> service_;
};

TEST_F(ExportTest, ChatTextAsDocxAndPdfWithTypography) {
  Make(false);
  // The padded upper-case " PDF " covers the trimming and lower-casing of the format as well.
  for (const std::string format : {" PDF ", "docx"}) {
    SCOPED_TRACE(format);
    base::Result<ExportResult> r = service_->Export(
        ctx_, {.format = format, .text = "Он сказал \"привет\" - и ушёл.", .title = "Отчёт: итоги"});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    const std::string ext = format == "docx" ? "docx" : "pdf";
    // The colon of the title is gone from the file name, and the extension comes from the cleaned
    // format.
    EXPECT_EQ(r->name, "20260102-030405-Отчёт итоги." + ext);
    EXPECT_EQ(r->url, "/api/export-file/" + r->name);
    EXPECT_EQ(r->path, (ws_ / ".quorel/exports" / r->name).string());
    EXPECT_EQ(r->size, static_cast<int64_t>(Exported(*r).size()));
    // A DOCX is a ZIP archive, which begins with "PK".
    EXPECT_TRUE(Exported(*r).starts_with(ext == "pdf" ? "%PDF" : "PK"));
    // Only the DOCX can be read back through DocxToHTML, so the typography is checked there:
    // straight quotes became guillemets and the spaced hyphen a dash.
    if (ext == "docx") {
      const std::string html = DocxText(*r);
      EXPECT_NE(html.find("«привет»"), std::string::npos) << html;
      EXPECT_NE(html.find("—"), std::string::npos) << html;
    }
  }
}

// The state folder on a small file system of its own (a tmpfs), filled
// up to its last page: every write of the documents' operations then meets
// a full disk.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    // The size must agree with the 1 MiB bound in Fill. Without the needed privilege the mount
    // fails and Mounted() reports false.
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~FullDisk() {
    // The lazy unmount works even while files are still open. That matters because this object, a
    // local of the test body, goes before TearDown closes the service.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Fills what is left but `spare` bytes.
  void Fill(size_t spare) {
    std::ofstream f(folder_ / "filler", std::ios::binary);
    const std::string page(4096, 'f');
    // Stops at the bound or at the first failed write, whichever comes first. With `spare` at 4096
    // the bound allows 255 pages, and files already on the disk can end the loop sooner.
    for (size_t n = 0; n + spare + page.size() <= (size_t{1} << 20) && f.write(page.data(), 4096);
         n += page.size()) {
    }
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// The entries of a folder tree, with their sizes.
std::map<std::string, uintmax_t> Tree(const std::filesystem::path& dir) {
  // Folders are listed with size 0, so an added empty folder shows up in a comparison too. A
  // folder that cannot be opened gives an empty map.
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
    out[it->path().lexically_relative(dir).string()] =
        it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

// A full disk is said as such (507, "недостаточно места на диске" and the
// file's own name, no folder of the program's) by every operation that
// writes a document, and leaves no part of a file behind.
TEST_F(ExportTest, AFullDiskIsSaidAsSuchAndLeavesNothingHalfWritten) {
  // Mounted before Make, so that everything the service writes lands on the small disk.
  FullDisk disk(ws_ / ".quorel");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  Make(false);
  // Some 200 KB that do not compress.
  std::string text;
  // A fixed pseudo-random run of numbers, "480879 961758 …", the same each time. It is far larger
  // than the space left after Fill.
  for (uint64_t i = 1; text.size() < 200'000; ++i) text += std::to_string(i * 2654435761u % 999983) + " ";
  const std::string docx =
      document::testing::MiniDocx("<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>");
  // Opened while there is still room, because the DocxSave case needs a live session.
  base::Result<docedit::DocxOpenResult> opened = service_->DocxOpen(docx, "Отчёт.docx");
  ASSERT_TRUE(opened) << opened.error().What();
  // Made in advance so that the Export case adds no folder to the tree, which is compared as a
  // whole.
  std::filesystem::create_directories(ws_ / ".quorel" / "exports");
  disk.Fill(4096);
  // Taken after the filler is written, so the filler is part of the expected tree.
  const auto before = Tree(ws_ / ".quorel");

  // The refusal, or nullopt when the write went through.
  auto refusal = [](const auto& r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  struct Case {
    std::string name;
    std::function<std::optional<base::Error>()> run;
    std::string file;  // the name the refusal gives
  };
  // Export and DocxSave stamp the names they write, so their refusals carry the stamp. The other
  // two report the name they were given.
  const std::vector<Case> cases = {
      {"Export",
       [&] {
         return refusal(
             service_->Export(ctx_, {.format = "docx", .text = text, .title = "Итоги"}));
       },
       "20260102-030405-Итоги.docx"},
      {"DocxOpen", [&] { return refusal(service_->DocxOpen(docx, "Отчёт.docx")); },
       "Отчёт.docx"},
      {"DocxSave",
       [&] { return refusal(service_->DocxSave(opened->session_id, opened->html, "Отчёт")); },
       "20260102-030405-Отчёт.docx"},
      {"SaveTextFile", [&] { return refusal(SaveText(ws_ / ".quorel", "заметки.txt", text)); },
       "заметки.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Error> refused = c.run();
    ASSERT_TRUE(refused) << "written on a full disk";
    const base::Error& e = *refused;
    // The operations report through different error kinds: where HttpCode finds no status and
    // gives 0, the document editor's own mapping supplies it.
    EXPECT_EQ(HttpCode(e) != 0 ? HttpCode(e) : docedit::DocxStatusCode(e), 507);
    EXPECT_EQ(e.What(), base::NoSpaceMessage(c.file));
    // Compared after each case, so a leftover is blamed on the operation that made it.
    EXPECT_EQ(Tree(ws_ / ".quorel"), before) << "nothing half-written";
  }
}

TEST_F(ExportTest, SourceExtensionIsReplacedNotKept) {
  Make(false);
  struct Case {
    std::string format, title, want;
  };
  // Only a known file extension is dropped, and only once: "протокол.final.txt" keeps ".final".
  // Endings such as ".0", ".Q3" and ".1a" belong to the title and stay.
  const Case cases[] = {
      {"pdf", "отчёт.txt", "20260102-030405-отчёт.pdf"},
      {"docx", "Заметки.md", "20260102-030405-Заметки.docx"},
      {"pdf", "Итоги 2.0", "20260102-030405-Итоги 2.0.pdf"},
      {"docx", "Отчёт 2024.Q3", "20260102-030405-Отчёт 2024.Q3.docx"},
      {"docx", "Протокол v2.1a", "20260102-030405-Протокол v2.1a.docx"},
      {"pdf", "протокол.final", "20260102-030405-протокол.final.pdf"},
      {"docx", "протокол.final.txt", "20260102-030405-протокол.final.docx"},
  };
  for (const Case& c : cases) {
    base::Result<ExportResult> r =
        service_->Export(ctx_, {.format = c.format, .text = "текст", .title = c.title});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->name, c.want);
  }
}

TEST_F(ExportTest, RequestChecks) {
  Make(false);
  ExpectHttp(service_->Export(ctx_, {.format = "doc", .text = "x"}), 400,
             "format must be docx or pdf");
  ExpectHttp(service_->Export(ctx_, {.format = "docx", .text = " \n\t\n"}), 400, "empty text");
  // Format and text are both valid here, so the request gets as far as the check on HTML.
  ExpectHttp(service_->Export(ctx_, {.format = "pdf", .text = "<p>ok</p>", .html = true}), 400,
             "html export supported only for docx");
  // The refusals came before any folder was made.
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".quorel/exports"));
}

TEST_F(ExportTest, SameSecondSameTitleNeverOverwrites) {
  Make(false);
  // The clock stands still and neither request has a title, so both exports ask for the same name.
  base::Result<ExportResult> a = service_->Export(ctx_, {.format = "docx", .text = "первый"});
  base::Result<ExportResult> b = service_->Export(ctx_, {.format = "docx", .text = "второй"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->name, "20260102-030405-export.docx");
  // The number goes before the extension, and the first file keeps its name and content.
  EXPECT_EQ(b->name, "20260102-030405-export (2).docx");
  EXPECT_NE(DocxText(*a).find("первый"), std::string::npos);
  EXPECT_NE(DocxText(*b).find("второй"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ws_ / ".quorel/exports")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u);  // nothing temporary left
}

TEST_F(ExportTest, LongTitleDirAndHtml) {
  Make(false);
  // Longer than the 64 letters the stem may have, so the expected name shows the cut.
  const std::string title(100, 'a');
  base::Result<ExportResult> r = service_->Export(
      ctx_, {.format = "docx", .text = "<p>Привет <b>мир</b></p>", .title = title, .html = true,
             .dir = "proj/2026\\q1"});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->name, "20260102-030405-" + std::string(64, 'a') + ".docx");
  // The backslash in `dir` counts as a separator: "proj/2026\q1" becomes three nested folders.
  EXPECT_EQ(r->path, (ws_ / ".quorel/exports/proj/2026/q1" / r->name).string());
  // The address carries the sub-folder, so it names the file that was written.
  EXPECT_EQ(r->url, "/api/export-file/proj/2026/q1/" + r->name);
  EXPECT_NE(DocxText(*r).find("мир"), std::string::npos);
}

TEST_F(ExportTest, CorrectionRunsThroughTheModelAndFailsSoftly) {
  Make(true);
  // The surrounding blanks check that the reply is trimmed before it goes into the document.
  model_->PushChat(Reply("  Исправленный текст.  \n"));
  base::Result<ExportResult> r =
      service_->Export(ctx_, {.format = "docx", .text = "исправленый текст", .correct = true});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_NE(DocxText(*r).find("Исправленный текст."), std::string::npos);
  // The request as the model received it. Only the message and the token limit are set by
  // CorrectText; the model name is filled in on the way, and the system prompt stays empty.
  const provider::ChatRequest req = model_->Requests().at(0);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  EXPECT_EQ(req.messages[0].content,
            std::string(kCorrectionPrompt) + "\n\n---\nисправленый текст");
  EXPECT_EQ(req.max_tokens, 8192);
  EXPECT_EQ(req.temperature, 0);
  EXPECT_EQ(req.model, "doc-model");
  EXPECT_TRUE(req.system.empty());

  // A failing model: logged, and the raw text is exported.
  base::testing::LogCapture logs;
  model_->PushChat(std::unexpected(base::Error("boom")));
  r = service_->Export(ctx_, {.format = "docx", .text = "сырой текст", .correct = true});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_NE(DocxText(*r).find("сырой текст"), std::string::npos);
  EXPECT_TRUE(logs.Contains("[export] LLM correction failed: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("(exporting raw)"));

  // A blank reply leaves the text.
  model_->PushChat(Reply(" \n "));
  // Called directly, since Export has a blank check of its own that would hide this one.
  base::Result<std::string> same = service_->CorrectText(ctx_, "как есть");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, "как есть");
}

TEST_F(ExportTest, CorrectionWithoutAnyModelIsSilent) {
  Make(false);
  base::testing::LogCapture logs;
  base::Result<ExportResult> r =
      service_->Export(ctx_, {.format = "docx", .text = "текст", .correct = true});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // Having no model is not a failure, so unlike the failing model above it logs nothing.
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(ExportTest, DocxToHTMLRefusals) {
  Make(false);
  ExpectHttp(service_->DocxToHTML(ctx_, ""), 400, "Файл пуст: документа DOCX в нём нет");
  // Starts with the signature of a ZIP entry, yet is no archive. The message ends with a detail in
  // brackets, so only its beginning is compared.
  base::Result<std::string> r = service_->DocxToHTML(ctx_, "PK\x03\x04 not really a zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpCode(r.error()), 400);
  EXPECT_TRUE(r.error().What().starts_with("Файл не является документом DOCX: это не ZIP-архив ("))
      << r.error().What();
}

TEST(ExportRequestTest, JsonKeysAndMissingOnes) {
  // `dir` is null and `html` is absent; both must leave the defaults in place rather than throw.
  const ExportRequest r =
      nlohmann::json::parse(R"({"format":"pdf","text":"t","correct":true,"dir":null})");
  EXPECT_EQ(r.format, "pdf");
  EXPECT_TRUE(r.correct);
  EXPECT_FALSE(r.html);
  // The keys come out in alphabetical order, because the JSON object sorts them, whatever order
  // to_json lists them in.
  EXPECT_EQ(nlohmann::json(ExportResult{"/api/export-file/a.pdf", "/x/a.pdf", "a.pdf", 3}).dump(),
            R"({"name":"a.pdf","path":"/x/a.pdf","size":3,"url":"/api/export-file/a.pdf"})");
}

}  // namespace
}  // namespace quorel::app
