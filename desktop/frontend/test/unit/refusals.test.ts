import { test } from "node:test";
import assert from "node:assert/strict";
import { leadsInRussian, refusalLine, refusalOf, refusalText, REFUSALS } from "../../src/core/refusals";

// Every fixed text the program gives to documents, PDFs, recognition and
// updates, filled in as it reaches the page.
const FIXED = [
  // Opening, reading and saving a DOCX.
  "empty docx data",
  "invalid docx: docx fidelity: not a valid zip: zip: not a valid zip file",
  "docx fidelity: too many parts (1025 > 1024)",
  "docx main part not found",
  "docx source index: <w:body> not found",
  "docx model/index mismatch: docx align: модель содержит блок без индекса (позиция в модели 3)",
  "docx session not found",
  "docx session: mkdir /ws/.quorel/docx: permission denied",
  "docx live save: nil package",
  'docx live save: main part "word/document.xml" not found',
  "docx refusals: nil package",
  "docx splice error",
  "sessionId обязателен",
  "data обязателен (base64 .docx)",
  "docx слишком большой: лимит 32 МБ",
  "invalid base64 data",
  // Export.
  "format must be docx or pdf",
  "empty text",
  "html export supported only for docx",
  "generate failed: docx: image too large",
  // Files and pictures.
  "filename обязателен",
  "недопустимое имя файла",
  "path обязателен",
  "decode: файл больше лимита (50 МБ)",
  "некорректный base64: illegal base64 data at input byte 4",
  "файл больше лимита (50 МБ)",
  "raw: cr2",
  "unsupported: heic",
  "unsupported: unknown",
  "save: open /ws/.quorel/exports/a.txt: permission denied",
  "open: путь вне каталога воркспейса",
  "open: файл не найден",
  "open: exec: xdg-open: not found",
  // Recognition, tables.
  "image too large",
  "invalid image data",
  "ocr unavailable",
  "нужно минимум 2 документа",
  "no_tables",
  // PDFs.
  "pdf too large",
  "invalid pdf data",
  "empty pdf",
  "not a pdf file (PDF-сигнатура %PDF- не найдена)",
  "temp file error",
  "temp write error",
  "python not found (pdf module needs it)",
  "pdf module not installed (searched: /opt/quorel/pdf_module/pdf_module.py; /usr/lib/pdf_module/pdf_module.py)",
  "pdf module failed",
  "pdf module failed (смотри логи; Surya требует llama-server)",
  "pdf module bad output",
  "pdf module error",
  "pdf module error: page 3: broken xref",
  "нет структуры документа — движок не дал IR",
  "pdf conversion cancelled while waiting for a slot",
  // Updates.
  "манифест версии слишком велик: больше 1 МиБ, а манифест выпуска — несколько строк",
  "манифест версии: HTTP 404",
  "манифест версии: неполный (version/url/sha256)",
  'манифест версии: выпуск для "windows", а сборка — "desktop"',
  "манифест версии не читается как JSON (parse error at line 1)",
  "манифест версии: не объект JSON",
  "манифест версии: url не строка",
  "неполные данные обновления",
  "данные обновления не совпадают с манифестом версии — установка отклонена",
  "эта сборка нерелизная (dev-1a2b3c4) — самозамена не ставится",
  "предложена версия 0.3.1 — она старше установленной 0.3.24",
  "уже установлена эта версия (0.3.24) — обновление не требуется",
  "уже установлена эта версия (0.3.24): файл выпуска совпадает с установленным",
  "обновление уже устанавливается",
  'обновление берётся только по https: "http://updates.example/latest.json"',
  'адрес обновления не разобран: "::"',
  "приложение ещё не поднято",
  "программа установлена в /usr/bin — её обновляет системный менеджер пакетов, самозамена не ставится",
  "папка программы /opt/quorel недоступна для записи — самозамена не ставится",
  "скачивание exe: HTTP 404",
  "скачивание exe: No space left on device",
  "sha256 не совпал: получен 00ff, ждали ff00",
  "os.Executable: readlink /proc/self/exe: no such file or directory",
  ".new не найден: /opt/quorel/quorel.new",
  "chmod .new: Operation not permitted",
  "self-rename current→.old: Permission denied",
  "rename .new→current: Permission denied",
  "пустой адрес",
  "адрес не разобран: Malformed input to a URL function",
  'адрес не http(s): "ftp"',
  "в адресе нет хоста",
];

test("every fixed refusal is shown as a Russian sentence with the program's text in brackets", () => {
  for (const raw of FIXED) {
    assert.ok(refusalOf(raw), `${raw}: no sentence`);
    const shown = refusalText(raw, "Не вышло");
    assert.ok(leadsInRussian(shown), `${raw}: shown as «${shown}»`);
    assert.ok(shown.endsWith(" (" + raw + ")"), `${raw}: shown as «${shown}»`);
    assert.ok(!shown.startsWith("Не вышло"), `${raw}: shown with the lead only`);
    assert.equal(refusalText(raw), shown, raw);
    assert.equal(refusalLine("Экспорт не удался", raw), "Экспорт не удался: " + shown, raw);
  }
});

test("each entry of the table is reached: none is hidden behind an earlier, wider one", () => {
  for (const r of REFUSALS) {
    const sample = r.text.split("{}").join("X");
    assert.equal(refusalOf(sample), r, `${r.text}: read as «${refusalOf(sample)?.text}»`);
    assert.ok(leadsInRussian(r.ru) && !/[.!]$/.test(r.ru), `${r.text}: «${r.ru}»`);
  }
});

test("an unknown refusal leads with what the user tried; a Russian one is shown as the program wrote it", () => {
  const english = "write /ws/.quorel/exports/a.docx: No space left on device";
  assert.equal(refusalText(english, "Экспорт не удался"), "Экспорт не удался (" + english + ")");
  assert.equal(refusalLine("Экспорт не удался", english), "Экспорт не удался (" + english + ")");
  const russian = "Файл не является документом DOCX: это не ZIP-архив (Not a zip archive)";
  assert.equal(refusalText(russian, "Документ не открылся"), russian);
  assert.equal(refusalLine("Документ не открылся", russian), "Документ не открылся: " + russian);
  assert.equal(refusalText("", "Документ не открылся"), "Документ не открылся");
  // The page's own reason is not said twice.
  assert.equal(refusalLine("Текст не извлечён", "Текст не извлечён"), "Текст не извлечён");
  assert.equal(refusalText("  pdf too large \n"), "Файл PDF больше 16 МБ: такой не читается (pdf too large)");
  // A fixed text inside a longer one is not that text.
  assert.equal(refusalOf("the pdf too large"), undefined);
  assert.equal(refusalOf("empty pdf!"), undefined);
});
