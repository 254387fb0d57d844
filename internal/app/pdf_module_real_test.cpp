// PDF extraction and PDF-to-DOCX through our own PDF module with Debian's
// PyMuPDF, pypdf and Tesseract: PDFs made by LibreOffice from the document
// fixtures, a scanned page drawn by ImageMagick, the cloud engine against a
// loopback stand-in of the chat-completions service, and the DOCX read back by
// python-docx.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/pdf.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/manager.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TempDir;
using base::testing::TestHttpServer;

constexpr std::string_view kPython = "/usr/bin/python3";

base::ProcessResult RunTool(std::vector<std::string> argv) {
  base::ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = std::chrono::minutes(5);
  options.stdout_cap = 64 << 20;
  base::Result<base::ProcessResult> r = base::RunProcess(Context::Background(), options);
  EXPECT_TRUE(r.has_value()) << r.error().What();
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << options.argv[0] << ": " << r->err;
  return std::move(*r);
}

std::string DocxText(const std::filesystem::path& docx) {
  return RunTool({std::string(kPython), "-c",
              "import docx, sys\n"
              "d = docx.Document(sys.argv[1])\n"
              "print('\\n'.join(p.text for p in d.paragraphs))\n",
              docx.string()})
      .out;
}

std::string FileB64(const std::filesystem::path& p) {
  base::Result<std::string> bytes = base::ReadFile(p, 64 << 20);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? base::EncodeBase64(*bytes) : "";
}

class PDFModuleRealTest : public ::testing::Test {
 protected:
  // The fixtures are made once: LibreOffice takes seconds to start.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::filesystem::path docx =
        std::filesystem::path(QUOREL_DOCUMENT_TESTDATA) / "docx_read/libreoffice.docx";
    // Ruled tables: a merged cell across two columns, one across two rows
    // and an empty cell; then a page of text without a table.
    RunTool({std::string(kPython), "-c",
             "import docx, sys\n"
             "d = docx.Document()\n"
             "d.add_paragraph('Отчёт о поставках')\n"
             "t = d.add_table(rows=4, cols=3)\n"
             "t.style = 'Table Grid'\n"
             "rows = [['Товар', 'Количество', 'Цена'], ['Болт', '10', '5 руб.'],\n"
             "        ['Гайка', '', ''], ['', '', '80 руб.']]\n"
             "for r, row in enumerate(rows):\n"
             "    for c, v in enumerate(row):\n"
             "        t.cell(r, c).text = v\n"
             "t.cell(1, 2).merge(t.cell(2, 2))\n"
             "t.cell(3, 0).merge(t.cell(3, 1)).text = 'Итого'\n"
             "d.add_paragraph('Текст после таблицы.')\n"
             "d.add_page_break()\n"
             "d.add_paragraph('Страница без таблицы: просто текст в две строки, '\n"
             "                'слова которого стоят одно под другим.')\n"
             "d.save(sys.argv[1])\n",
             (*dir_ / "tables.docx").string()});
    RunTool({"soffice", "-env:UserInstallation=file://" + (*dir_ / "lo-profile").string(),
             "--headless", "--convert-to", "pdf", "--outdir", dir_->path().string(), docx.string(),
             (*dir_ / "tables.docx").string()});
    // A scanned page: Cyrillic text drawn by ImageMagick, then wrapped into a
    // PDF as one image (ImageMagick's own PDF writer is off by Debian's policy).
    RunTool({"convert", "-size", "1240x1754", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "40",
         "-fill", "black", "-annotate", "+120+200", "Договор поставки № 17", "-annotate",
         "+120+290", "Поставщик обязуется передать товар.", "-annotate", "+120+350",
         "Покупатель оплачивает его в срок.", (*dir_ / "scan.png").string()});
    RunTool({std::string(kPython), "-c",
         "import fitz, sys\n"
         "img = fitz.open(sys.argv[1])\n"
         "fitz.open('pdf', img.convert_to_pdf()).save(sys.argv[2])\n",
         (*dir_ / "scan.png").string(), (*dir_ / "scan.pdf").string()});
    // Three scanned pages, recognised side by side: the second one differs.
    RunTool({"convert", "-size", "1240x1754", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
             "40", "-fill", "black", "-annotate", "+120+200", "Приложение к договору",
             (*dir_ / "annex.png").string()});
    RunTool({std::string(kPython), "-c",
             "import fitz, sys\n"
             "out = fitz.open()\n"
             "for p in sys.argv[1:4]:\n"
             "    out.insert_pdf(fitz.open('pdf', fitz.open(p).convert_to_pdf()))\n"
             "out.save(sys.argv[4])\n",
             (*dir_ / "scan.png").string(), (*dir_ / "annex.png").string(),
             (*dir_ / "scan.png").string(), (*dir_ / "scans.pdf").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(*dir_ / "libreoffice.pdf"));
    ASSERT_TRUE(std::filesystem::exists(*dir_ / "scan.pdf"));
    ASSERT_TRUE(std::filesystem::exists(*dir_ / "tables.pdf"));
    env_.Unset("PDF_VLM_API").Unset("PDF_VLM_KEY").Unset("PDF_VLM_MODEL");
    env_.Set("QUOREL_PDF_PYTHON", kPython);
    env_.Set("QUOREL_PDF_MODULE", QUOREL_PDF_MODULE_SOURCE);
    env_.Set("TMPDIR", tmp_.path().string());
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
  }
  void TearDown() override {
    if (service_) EXPECT_TRUE(service_->Close().has_value());
    (void)store_->Close();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "temporary files left behind";
  }
  void Make(bool with_engines) {
    ServiceConfig cfg{.sessions = store_.get(), .state_dir = ws_ / ".quorel"};
    if (with_engines) cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    service_ = std::make_unique<Service>(std::move(cfg));
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfig(ctx_, key, value).has_value());
  }

  static TempDir* dir_;
  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  TempDir ws_;
  TempDir user_;
  TempDir tmp_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<Service> service_;
};

TempDir* PDFModuleRealTest::dir_ = nullptr;

TEST_F(PDFModuleRealTest, TextLayerWithItsLayout) {
  Make(true);
  base::Result<PDFExtractResponse> r =
      service_->PDFExtract(ctx_, FileB64(*dir_ / "libreoffice.pdf"), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_NE(r->text.find("Введение"), std::string::npos) << r->text;
  EXPECT_NE(r->text.find("Альбомная страница"), std::string::npos);
  EXPECT_EQ(r->pages, 2);
  EXPECT_EQ(r->method, "surya");
  EXPECT_EQ(r->engine.id, "surya");
  EXPECT_EQ(r->engine.name, "PyMuPDF (текстовый слой)");
  EXPECT_NE(r->model.find("PyMuPDF"), std::string::npos) << r->model;
  ASSERT_TRUE(r->ir.has_value());
  ASSERT_EQ(r->ir->pages.size(), 2u);
  ASSERT_FALSE(r->ir->pages[0].blocks.empty());
  const document::IRBlock& heading = r->ir->pages[0].blocks[0];
  EXPECT_EQ(heading.label, "SectionHeader");
  ASSERT_FALSE(heading.lines.empty());
  EXPECT_EQ(heading.lines[0].segs[0].text, "Введение");
  EXPECT_TRUE(heading.lines[0].segs[0].bold);
  EXPECT_GT(r->ir->pages[0].width, 500);
}

TEST_F(PDFModuleRealTest, ScannedPageIsRecognised) {
  Make(true);
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, FileB64(*dir_ / "scan.pdf"), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_NE(r->text.find("Договор поставки"), std::string::npos) << r->text;
  EXPECT_NE(r->text.find("Покупатель"), std::string::npos) << r->text;
  EXPECT_NE(r->model.find("tesseract"), std::string::npos) << r->model;
  EXPECT_EQ(r->engine.name, "Tesseract (офлайн OCR)");
  ASSERT_TRUE(r->ir.has_value());
  ASSERT_EQ(r->ir->pages.size(), 1u);
  EXPECT_FALSE(r->ir->pages[0].blocks.empty());

  // To DOCX, read back by python-docx.
  base::Result<PDFToDocxResult> docx =
      service_->PDFToDocx(ctx_, {.pdf = FileB64(*dir_ / "scan.pdf"), .title = "Скан"});
  ASSERT_TRUE(docx.has_value()) << docx.error().What();
  EXPECT_NE(DocxText(docx->path).find("Договор поставки"), std::string::npos);
  EXPECT_EQ(docx->engine.name, "Tesseract (офлайн OCR)");
}

// Every core is kept busy by a loop while scanned pages are recognised: the
// call still ends within half of the module's own five minutes, the pages in
// their order.
TEST_F(PDFModuleRealTest, ScannedPagesOnABusyMachine) {
  Make(true);
  std::vector<std::unique_ptr<base::ChildProcess>> loops;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    base::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "while :; do :; done"};
    base::Result<std::unique_ptr<base::ChildProcess>> loop = base::ChildProcess::Start(options);
    ASSERT_TRUE(loop.has_value()) << loop.error().What();
    loops.push_back(std::move(*loop));
  }
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(150));
  base::ScopedCancel done(cancel);
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx, FileB64(*dir_ / "scans.pdf"), "");
  for (auto& loop : loops) loop->Terminate(std::chrono::seconds(1));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->pages, 3);
  const size_t first = r->text.find("Договор поставки");
  const size_t annex = r->text.find("Приложение к договору");
  const size_t last = r->text.rfind("Договор поставки");
  EXPECT_TRUE(first < annex && annex < last && last != std::string::npos) << r->text;
}

TEST_F(PDFModuleRealTest, ConversionToDocxReadBack) {
  Make(true);
  base::Result<PDFToDocxResult> r = service_->PDFToDocx(
      ctx_, {.pdf = "data:application/pdf;base64," + FileB64(*dir_ / "libreoffice.pdf"),
             .title = "Отчёт",
             .find = "Введение",
             .replace = "Вступление"});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->method, "surya");
  const std::string text = DocxText(r->path);
  EXPECT_NE(text.find("Вступление"), std::string::npos) << text;
  EXPECT_EQ(text.find("Введение"), std::string::npos) << text;
  EXPECT_NE(text.find("Текст с закладкой внутри."), std::string::npos) << text;
}

// Tables drawn with lines are found from the lines and the words' boxes:
// the header row, merged cells once, an empty cell kept; a page without
// lines has none. To DOCX they become tables, not loose paragraphs.
TEST_F(PDFModuleRealTest, RuledTablesAreFoundAndWrittenAsTables) {
  Make(true);
  base::Result<PDFExtractResponse> r =
      service_->PDFExtract(ctx_, FileB64(*dir_ / "tables.pdf"), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->pages, 2);
  ASSERT_EQ(r->tables.size(), 1u) << nlohmann::json(r->tables).dump();
  EXPECT_EQ(r->tables[0],
            (PDFTable{{"Товар", "Количество", "Цена"},
                      {{"Болт", "10", "5 руб."}, {"Гайка", "", ""}, {"Итого", "", "80 руб."}}}))
      << nlohmann::json(r->tables).dump();
  base::Result<PDFExtractResponse> plain =
      service_->PDFExtract(ctx_, FileB64(*dir_ / "libreoffice.pdf"), "");
  ASSERT_TRUE(plain.has_value()) << plain.error().What();
  EXPECT_TRUE(plain->tables.empty()) << nlohmann::json(plain->tables).dump();

  base::Result<PDFToDocxResult> docx =
      service_->PDFToDocx(ctx_, {.pdf = FileB64(*dir_ / "tables.pdf"), .title = "Таблицы"});
  ASSERT_TRUE(docx.has_value()) << docx.error().What();
  const nlohmann::json read = nlohmann::json::parse(
      RunTool({std::string(kPython), "-c",
               "import docx, json, sys\n"
               "d = docx.Document(sys.argv[1])\n"
               "print(json.dumps({'tables': [[[c.text for c in row.cells] for row in t.rows]\n"
               "                             for t in d.tables],\n"
               "                  'paragraphs': [p.text for p in d.paragraphs]}))\n",
               docx->path})
          .out);
  ASSERT_EQ(read["tables"].size(), 1u) << read.dump();
  EXPECT_EQ(read["tables"][0], nlohmann::json::parse(R"([["Товар", "Количество", "Цена"],
      ["Болт", "10", "5 руб."], ["Гайка", "", ""], ["Итого", "", "80 руб."]])"))
      << read.dump();
  const std::string paragraphs = read["paragraphs"].dump();
  EXPECT_EQ(paragraphs.find("Количество"), std::string::npos) << paragraphs;
  EXPECT_NE(paragraphs.find("Текст после таблицы."), std::string::npos) << paragraphs;
  EXPECT_NE(paragraphs.find("Страница без таблицы"), std::string::npos) << paragraphs;
}

TEST_F(PDFModuleRealTest, TextLayerOnlyEngine) {
  Make(false);
  base::Result<PDFExtractResponse> r =
      service_->PDFExtract(ctx_, FileB64(*dir_ / "libreoffice.pdf"), "pypdf");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->method, "pypdf");
  EXPECT_NE(r->text.find("Введение"), std::string::npos);
  EXPECT_FALSE(r->ir.has_value());
  base::Result<PDFToDocxResult> docx =
      service_->PDFToDocx(ctx_, {.pdf = FileB64(*dir_ / "libreoffice.pdf"), .engine = "pypdf"});
  ASSERT_FALSE(docx.has_value());
  EXPECT_EQ(HttpCode(docx.error()), 422);
  EXPECT_EQ(docx.error().What(), "нет структуры документа — движок не дал IR");
}

// A file the module cannot read is refused with what is wrong with it, the
// module's own words after it; extraction and conversion alike.
TEST_F(PDFModuleRealTest, UnreadablePDFsAreRefusedSayingWhatIsWrong) {
  Make(false);
  RunTool({std::string(kPython), "-c",
           "import fitz, sys\n"
           "d = fitz.open(sys.argv[1])\n"
           "d.save(sys.argv[2], encryption=fitz.PDF_ENCRYPT_AES_256, owner_pw='owner', "
           "user_pw='user')\n",
           (*dir_ / "libreoffice.pdf").string(), (*dir_ / "locked.pdf").string()});
  base::Result<std::string> locked = base::ReadFile(*dir_ / "locked.pdf", 64 << 20);
  ASSERT_TRUE(locked.has_value());
  base::testing::LogCapture log;
  struct Case {
    std::string pdf;
    std::string engine;
    std::string want;  // the start of the refusal
  };
  const std::string encrypted =
      "PDF защищён паролем: без пароля его текст не прочитать (pdf is encrypted)";
  const Case kCases[] = {
      {*locked, "pypdf", encrypted},
      {*locked, "auto", encrypted},
      {"%PDF-1.7\nthis is not really a pdf\n", "auto",
       "Файл не читается как PDF: он повреждён или это не PDF ("},
      {"%PDF-1.7\nthis is not really a pdf\n", "pypdf",
       "Файл не читается как PDF: он повреждён или это не PDF ("},
      {"%PDF-1.7\n", "nonsense", "Модуль PDF не смог обработать файл (unknown engine 'nonsense'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.engine + " " + c.want);
    base::Result<PDFExtractResponse> r =
        service_->PDFExtract(ctx_, base::EncodeBase64(c.pdf), c.engine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(HttpCode(r.error()), 422);
    EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
  }
  base::Result<PDFToDocxResult> docx =
      service_->PDFToDocx(ctx_, {.pdf = base::EncodeBase64(*locked), .engine = "auto"});
  ASSERT_FALSE(docx.has_value());
  EXPECT_EQ(HttpCode(docx.error()), 422);
  EXPECT_EQ(docx.error().What(), encrypted);
  EXPECT_TRUE(log.Contains("[pdf] module error: unknown engine 'nonsense'")) << log.Text();
}

TEST_F(PDFModuleRealTest, CloudEngineReadsRenderedPages) {
  TestHttpServer server;
  server.Route("POST", "/v1/chat/completions", [](const HttpRequest& r, ResponseWriter& w) {
    const nlohmann::json req = nlohmann::json::parse(r.body);
    const std::string url = req["messages"][0]["content"][1]["image_url"]["url"];
    const std::string text =
        url.starts_with("data:image/png;base64,") ? "Распознано облаком" : "no image";
    w.Respond(200, nlohmann::json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
  });
  Set("openai_api_key", "sk-test-vlm-0123456789");
  Set("openai_base_url", server.Url("/v1/"));
  Set("openai_model", "vision-mini");
  Make(true);
  ASSERT_TRUE(service_->Engines()->SetMode("pdf_extract", "vlm").has_value());
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, FileB64(*dir_ / "scan.pdf"), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "Распознано облаком");
  EXPECT_EQ(r->method, "vlm");
  EXPECT_EQ(r->model, "vision-mini");
  EXPECT_EQ(r->engine.id, "vlm");
  ASSERT_EQ(server.RequestCount(), 1u);
  const HttpRequest req = server.WaitForRequest(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test-vlm-0123456789");
  EXPECT_EQ(nlohmann::json::parse(req.body)["model"], "vision-mini");
}

}  // namespace
}  // namespace quorel::app
