// The program's fixed refusals of documents, PDFs, recognition and updates as
// the user reads them: a Russian sentence that says what went wrong, then the
// program's own text in brackets (what a log or a problem report quotes). The
// program keeps these texts on its calls unchanged; only the page words them.

/**
 * One fixed text: `text` as the program writes it, "{}" standing for a part
 * it fills in (a reason, a name, a number); `ru` the sentence the user reads.
 * A more particular text comes before a general one it would also match.
 */
export interface Refusal {
  text: string;
  ru: string;
}

export const REFUSALS: readonly Refusal[] = [
  // Opening a DOCX in the editor, reading one attached, saving the edit.
  { text: "empty docx data", ru: "Файл пуст: документа DOCX в нём нет" },
  { text: "invalid docx: {}", ru: "Файл не читается как документ DOCX" },
  { text: "docx fidelity: {}", ru: "Файл не читается как документ DOCX" },
  { text: "docx main part not found", ru: "Основная часть документа DOCX (word/document.xml) пуста или отсутствует: текста в нём нет" },
  { text: "docx source index: {}", ru: "Разметку документа DOCX не удалось разобрать для правки" },
  { text: "docx model/index mismatch: {}", ru: "Документ DOCX устроен так, что редактор не может править его без потерь" },
  { text: "docx session not found", ru: "Правка этого документа уже закрыта или устарела: откройте файл заново" },
  { text: "docx session: {}", ru: "Не удалось сохранить копию документа для правки" },
  { text: "docx live save: nil package", ru: "Документ для сохранения не загружен" },
  { text: "docx live save: main part {} not found", ru: "В документе нет основной части: сохранить правку некуда" },
  { text: "docx refusals: nil package", ru: "Документ для проверки не загружен" },
  { text: "docx splice error", ru: "Правку не удалось перенести в документ" },
  { text: "sessionId обязателен", ru: "Документ не открыт в редакторе" },
  { text: "data обязателен (base64 .docx)", ru: "Файл документа не передан" },
  { text: "docx слишком большой: лимит {} МБ", ru: "Документ слишком велик для редактора" },
  { text: "invalid base64 data", ru: "Файл передан повреждённым" },
  // Export of an answer or of the editor's document.
  { text: "format must be docx or pdf", ru: "Сохранить можно только в DOCX или PDF" },
  { text: "empty text", ru: "Нет текста для сохранения" },
  { text: "html export supported only for docx", ru: "Документ из редактора сохраняется только в DOCX" },
  { text: "generate failed: {}", ru: "Не удалось собрать файл документа" },
  // Files saved, opened and pictures decoded for the page.
  { text: "filename обязателен", ru: "Не указано имя файла" },
  { text: "недопустимое имя файла", ru: "Такое имя файла недопустимо" },
  { text: "path обязателен", ru: "Не указан путь к файлу" },
  { text: "decode: {}", ru: "Картинку не удалось прочитать" },
  { text: "некорректный base64: {}", ru: "Файл передан повреждённым" },
  { text: "файл больше лимита ({} МБ)", ru: "Файл слишком велик" },
  { text: "raw: {}", ru: "Снимки в RAW-формате камеры здесь не открываются" },
  { text: "unsupported: {}", ru: "Этот формат картинки не поддерживается" },
  { text: "save: {}", ru: "Файл не удалось записать" },
  { text: "open: путь вне каталога воркспейса", ru: "Открываются только файлы рабочей папки программы" },
  { text: "open: файл не найден", ru: "Файл не найден" },
  { text: "open: {}", ru: "Файл не удалось открыть" },
  // Recognition and merged tables.
  { text: "image too large", ru: "Картинка слишком велика для распознавания" },
  { text: "invalid image data", ru: "Картинка передана повреждённой" },
  { text: "ocr unavailable", ru: "Распознавание текста сейчас недоступно" },
  { text: "нужно минимум 2 документа", ru: "Для объединения нужны минимум два документа" },
  { text: "no_tables", ru: "В документах не найдено таблиц" },
  // PDFs: extraction of an attached one, conversion to DOCX.
  { text: "pdf too large", ru: "Файл PDF больше 16 МБ: такой не читается" },
  { text: "invalid pdf data", ru: "Файл PDF передан повреждённым" },
  { text: "empty pdf", ru: "Файл PDF пуст" },
  { text: "not a pdf file (PDF-сигнатура %PDF- не найдена)", ru: "Это не PDF: файл не начинается с метки %PDF-" },
  { text: "temp file error", ru: "Не удалось создать временную копию PDF" },
  { text: "temp write error", ru: "Не удалось записать временную копию PDF" },
  { text: "python not found (pdf module needs it)", ru: "Для чтения PDF нужен Python, а он не найден" },
  { text: "pdf module not installed (searched: {})", ru: "Модуль чтения PDF не установлен" },
  { text: "pdf module failed (смотри логи; Surya требует llama-server)", ru: "Модуль PDF не разобрал страницы: движку Surya нужен запущенный llama-server" },
  { text: "pdf module failed", ru: "Модуль чтения PDF завершился с ошибкой" },
  { text: "pdf module bad output", ru: "Модуль чтения PDF ответил не так, как ожидалось" },
  { text: "pdf module error", ru: "Модуль чтения PDF не смог прочитать файл" },
  { text: "pdf module error: {}", ru: "Модуль чтения PDF не смог прочитать файл" },
  { text: "нет структуры документа — движок не дал IR", ru: "Движок не распознал макет страниц: DOCX собрать не из чего" },
  { text: "pdf conversion cancelled while waiting for a slot", ru: "Преобразование PDF отменено, пока ждало очереди" },
  // Updates: the check, the installation, the release page.
  { text: "манифест версии слишком велик{}", ru: "Сведения о новой версии слишком велики: проверка прервана" },
  { text: "манифест версии: HTTP {}", ru: "Сервер обновлений не отдал сведения о версии" },
  { text: "манифест версии: неполный (version/url/sha256)", ru: "Сведения о новой версии неполны" },
  { text: "манифест версии: выпуск для {}, а сборка — {}", ru: "Новая версия выпущена для другой сборки" },
  { text: "манифест версии{}", ru: "Сведения о новой версии не прочитаны" },
  { text: "неполные данные обновления", ru: "Сведения об обновлении неполны" },
  { text: "данные обновления не совпадают с манифестом версии{}", ru: "Сведения об обновлении не совпадают с опубликованными" },
  { text: "эта сборка нерелизная ({}) — самозамена не ставится", ru: "Это сборка для разработки: она сама не обновляется" },
  { text: "предложена версия {} — она старше установленной {}", ru: "Предложенная версия старше установленной" },
  { text: "уже установлена эта версия ({}){}", ru: "Эта версия уже установлена" },
  { text: "обновление уже устанавливается", ru: "Обновление уже устанавливается" },
  { text: "обновление берётся только по https: {}", ru: "Обновление берётся только по защищённому адресу (https)" },
  { text: "адрес обновления не разобран: {}", ru: "Адрес обновлений указан неверно" },
  { text: "приложение ещё не поднято", ru: "Программа ещё запускается: попробуйте через несколько секунд" },
  { text: "программа установлена в {} — её обновляет системный менеджер пакетов{}", ru: "Программу обновляет системный менеджер пакетов" },
  { text: "папка программы {} недоступна для записи — самозамена не ставится", ru: "Папка программы закрыта для записи: обновление не поставить" },
  { text: "скачивание exe: HTTP {}", ru: "Сервер обновлений не отдал файл новой версии" },
  { text: "скачивание exe: {}", ru: "Файл новой версии не скачался" },
  { text: "sha256 не совпал: получен {}, ждали {}", ru: "Скачанный файл новой версии повреждён: контрольная сумма не совпала" },
  { text: "os.Executable: {}", ru: "Не удалось найти файл запущенной программы" },
  { text: ".new не найден: {}", ru: "Скачанный файл новой версии пропал до установки" },
  { text: "chmod .new: {}", ru: "Скачанный файл новой версии не удалось сделать исполняемым" },
  { text: "self-rename current→.old: {}", ru: "Не удалось отложить старую версию программы" },
  { text: "rename .new→current: {}", ru: "Не удалось поставить новую версию на место старой: старая возвращена" },
  { text: "пустой адрес", ru: "Адрес страницы выпуска пуст" },
  { text: "адрес не разобран: {}", ru: "Адрес страницы выпуска не разобран" },
  { text: "адрес не http(s): {}", ru: "Страница выпуска открывается только по адресу http или https" },
  { text: "в адресе нет хоста", ru: "В адресе страницы выпуска нет сервера" },
];

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

const COMPILED: ReadonlyArray<readonly [RegExp, Refusal]> = REFUSALS.map((r) => [new RegExp("^" + r.text.split("{}").map(escape).join("[\\s\\S]*") + "$"), r] as const);

/** The entry of a fixed text; undefined when the text is none of them. */
export function refusalOf(raw: string): Refusal | undefined {
  const text = raw.trim();
  for (const [re, r] of COMPILED) if (re.test(text)) return r;
  return undefined;
}

/** Whether a text's first letter is Cyrillic: it is already worded for the user. */
export function leadsInRussian(text: string): boolean {
  const first = text.match(/\p{L}/u)?.[0];
  return !!first && /\p{Script=Cyrillic}/u.test(first);
}

/**
 * A refusal as the page shows it: a fixed text as its sentence with the text
 * in brackets; a text already in Russian as it is; any other text in brackets
 * after `lead`, the sentence of what the user tried, so that no refusal leads
 * in English.
 */
export function refusalText(raw: string, lead = ""): string {
  const text = String(raw ?? "").trim();
  if (!text) return lead;
  const r = refusalOf(text);
  if (r) return r.ru + " (" + text + ")";
  if (leadsInRussian(text) || !lead) return text;
  return lead + " (" + text + ")";
}

/** What the user tried, then why it was refused: "Экспорт не удался: Файл PDF пуст (empty pdf)". */
export function refusalLine(lead: string, raw: string): string {
  const text = String(raw ?? "").trim();
  if (!text || text === lead) return lead;
  const r = refusalOf(text);
  if (r) return lead + ": " + r.ru + " (" + text + ")";
  if (leadsInRussian(text)) return lead + ": " + text;
  return lead + " (" + text + ")";
}
