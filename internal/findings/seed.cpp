/*
 * Builds the two starting lists that Store::Load puts in memory when registry.json or backlog.json
 * is absent, empty or holds no list. Two small factories turn positional strings into records, and
 * two functions return those records as literal tables. The findings leave here without ids and
 * both lists leave without times; Load runs each list through StampSeed, which gives its records
 * one shared created_at and updated_at, then through the duplicate checks and the first save. Once
 * saved, the files are the source, so an edit to these tables reaches only workspaces that are
 * seeded afterwards.
 */
#include "internal/findings/seed.h"

namespace quorel::findings {
namespace {

// Seven of the eight parameters are plain strings, so two swapped arguments still compile and end
// up in each other's fields; the order to keep is code, status, priority, source, labels, symptom,
// cause, fix. None of them has a default, which helps in the tables below: a forgotten comma
// between two literals joins them into one, leaves seven arguments and stops the build instead of
// shifting the text by a field.
RegistryEntry Finding(std::string code, std::string status, std::string priority,
                      std::string source, std::vector<std::string> labels, std::string symptom,
                      std::string cause, std::string fix) {
  // Whatever is not assigned below keeps the value a new RegistryEntry has. That matters for
  // created_at and updated_at: they stay unset, which is the condition StampSeed tests before it
  // fills in the load time. The id stays empty too, so until a finding gets one, MatchKey
  // identifies it as "code:" plus its code.
  RegistryEntry e;
  // The parameters are taken by value and moved on, so a literal from the tables is turned into a
  // std::string once and its buffer then passes into the record without another copy. After these
  // lines the parameters are spent and must not be read again.
  e.code = std::move(code);
  e.status = std::move(status);
  e.priority = std::move(priority);
  e.source = std::move(source);
  // Callers write the labels as one braced list, such as {"render", "stream"}, which becomes a
  // vector of two strings. A second pair of braces around it would mean something else: the two
  // literals would be taken as the iterator pair of a single string, which compiles but has
  // undefined behaviour.
  e.labels = std::move(labels);
  e.symptom = std::move(symptom);
  e.cause = std::move(cause);
  e.fix = std::move(fix);
  return e;
}

// All five parameters are strings, so the compiler can't notice a wrong order: id, priority,
// title, src, why. The title comes before the source here, while Finding takes its source before
// the descriptive text, which is easy to mix up when moving a row from one table to the other. As
// with Finding, a missing comma between two literals leaves too few arguments and fails to
// compile.
BacklogItem Task(std::string id, std::string priority, std::string title, std::string src,
                 std::string why) {
  // The times stay unset here as well. StampSeed later sets created_at to the load time and copies
  // it to updated_at, so a new task counts as last changed at the moment of seeding when
  // MergeBacklogLocked compares versions.
  BacklogItem b;
  b.id = std::move(id);
  b.priority = std::move(priority);
  b.title = std::move(title);
  b.src = std::move(src);
  b.why = std::move(why);
  // The status is fixed here and not a parameter, so a row in the table can't start in another
  // state. A seed task that should begin as something else needs a further parameter or an
  // assignment after the call.
  b.status = "todo";
  return b;
}

}  // namespace

// Load decides about each file separately: with registry.json gone and backlog.json present, these
// findings are seeded while the backlog is read from disk. Findings deleted earlier come back in
// that case even if their tombstones are still on disk, because the seeds are stamped with the
// load time and IsTombstoned holds back only records whose updated_at is not later than the
// deletion. Two findings carry the status "known", as their text puts them down to model
// behaviour; the other twenty start as "unverified".
std::vector<RegistryEntry> SeedRegistry() {
  // Codes must differ from row to row, since without an id the code alone ties a finding to its
  // copy on disk, its tombstone and its unsaved count. If a second "ui-rc1" were added, both would
  // have the same created_at, so DecollideCodesLocked would leave the name to the upper row and
  // rename the lower one to "ui-rc1--2", with "ui-rc1" among its aliases. Long texts are adjacent
  // literals that the compiler joins as they stand, so the space between two words has to be
  // inside one of the pieces.
  return {
      Finding(
          "ui-rc1", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render", "stream"},
          "Ответ невидим, когда tool_call приходит БЕЗ предшествующего delta (критический): ответ "
          "есть в messages, но не в DOM; появляется после перезагрузки.",
          "При переходе thinking → assistant (WS tool_calls / WS error / HTTP fallback) индексы "
          "сдвигались без сброса _renderedCount, поэтому render() пропускал новое сообщение.",
          "Во всех трёх местах thinking заменяется по индексу (replaceThinkingWith), "
          "_renderedCount=0, контейнер очищается, полный render()."),
      Finding("ui-rc2", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render", "sessions"},
              "Переключение сессий дублирует сообщения в DOM (20 .msg вместо 10).",
              "switchSession ставил _renderedCount=0, но не очищал контейнер — render() добавлял "
              "новые поверх старых.",
              "switchSession очищает контейнер перед полным рендером."),
      Finding("ui-rc3", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render"},
              "Кнопка Fork добавлялась к user-сообщению.",
              "Fork вставлялся в .msg:last-child без проверки роли — при баге RC1 последним .msg "
              "мог быть user.",
              "Fork показывается только если последний .msg — assistant."),
      Finding("ui-rc4", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render", "stream"},
              "Класс streaming и мерцающий курсор никогда не снимались с ответа.",
              "renderMsg проверял !messages[i].done, но при завершении ставилось _done (не done).",
              "isStreaming → !messages[i]._done; класс streaming снимается после done."),
      Finding("ui-rc5", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render"},
              "Последнее сообщение исчезало в длинных сессиях (>28 сообщений) с history-divider.",
              "render() считал history-divider за сообщение: children.length = messages.length + 1 "
              "→ удалял последний настоящий .msg.",
              "render() удаляет не-.msg детей (divider/thinking) перед пересчётом; защита "
              "_renderedCount."),
      Finding("ui-rc6", "unverified", "low", "docs/ui-bugs-2026-08-01.md", {"render", "sessions"},
              "init/switchSession рендерили поверх неочищенного контейнера (связано с RC2).",
              "Старые .msg оставались, когда массив полностью заменялся.",
              "Очистка контейнера перед полным рендером при переключении сессий."),
      Finding("e2e-tool-output", "unverified", "low", "docs/e2e-spec-results-2026-08-01.md",
              {"stream", "tool-output"},
              "Ошибки тулов (ZeroDivisionError, file-not-found) были видны в UI только после "
              "перезагрузки страницы.",
              "Результаты выполнения тулов не отправлялись клиенту во время стрима.",
              "WS-событие tool_output из streamLoop (StreamResult.ToolOut); рендер .tool-output "
              "под карточкой тула."),
      Finding("e2e-nodone-anomaly", "unverified", "low", "docs/e2e-spec-results-2026-08-01.md",
              {"stream"},
              "Ложные аномалии no_done_timeout на долгих ответах (сторожевой таймер срабатывал при "
              "живом стриме).",
              "_SM.activity() не сбрасывался при активности стрима "
              "(delta/tool_run/tool_calls/thinking/usage).",
              "Сброс сторожевого таймера при любой активности стрима."),
      Finding("e2e-websearch-llm", "known", "low", "docs/e2e-spec-results-2026-08-01.md", {"e2e"},
              "В E2E-задаче 3 модель НЕ вызвала web_search (только web_fetch).",
              "Поведение LLM: нативный server-side search включается решением модели, а не кодом.",
              "Не баг кода. Для детерминированной проверки нужен mock-LLM или переформулировка "
              "запросов."),
      Finding("e2e-edit-llm", "known", "low", "docs/e2e-spec-results-2026-08-01.md", {"e2e"},
              "В E2E-задаче 4 модель НЕ вызвала edit (только grep/glob/read/bash).",
              "Поведение LLM: модель не следует инструкции редактировать файл.",
              "Не баг кода. Для детерминированной проверки нужен mock-LLM или переформулировка "
              "запросов."),
      Finding("rules-no-done-timeout", "unverified", "low", ".quorel/rules.md", {"stream"},
              "no_done_timeout: done-сигнал не приходит за 30 секунд после окончания стрима.",
              "Сервер не отправлял {type:'done'} после завершения streamLoop при некоторых "
              "сценариях (tool_call следом за text_delta).",
              "После завершения streamLoop всегда проверяется, что done отправлен; при "
              "необходимости — принудительная отправка."),
      Finding("rules-sendbtn-stuck", "unverified", "low", ".quorel/rules.md", {"stream", "send"},
              "Кнопка Send остаётся disabled >60s после отправки (sendbtn_stuck).",
              "Каскад от no_done_timeout: done не пришёл → _wsDone() не вызвана → sendBtn навсегда "
              "disabled.",
              "Safety timeout (15s) принудительно разблокирует sendBtn и вызывает _wsDone()."),
      Finding(
          "rules-streaming-class", "unverified", "low", ".quorel/rules.md", {"render", "stream"},
          "Класс 'streaming' остаётся на сообщении после завершения стрима.",
          "renderMsg() добавляет класс, но нет кода, который его удаляет.",
          "При получении done-сигнала или ошибке класс 'streaming' удаляется со всех сообщений."),
      Finding("rules-file-artifacts", "unverified", "high", ".quorel/rules.md", {"edit", "files"},
              "После write/edit в конце исходного файла оставались лишние строки — синтаксическая "
              "ошибка; одна правка не применилась, хотя инструмент сообщил об одной замене.",
              "Неизвестен — вероятно гонка/кэш в инструменте записи; read показывал середину файла "
              "обрезанной, маскируя проблему.",
              "После правки или записи компилируемого исходника проект проверяется и собирается; "
              "при неожиданной ошибке осматривается хвост файла; после серии правок файл "
              "перечитывается целиком."),
      Finding(
          "rules-curl-http", "unverified", "low", ".quorel/rules.md", {"tools"},
          "URL с HTTP 404/5xx попадал в 'OK' — тело ошибки возвращалось как успешный контент.",
          "curlFetch/curlSearch используют curl -s (silent): exit code 0 даже при HTTP 4xx/5xx.",
          "В curl-командах используется -s -f (fail on HTTP errors)."),
      Finding(
          "tok-cost-blowup", "unverified", "critical", "docs/chat-output-algorithm.md",
          {"tokens", "cost"},
          "~10 юаней за час: сессия e24f84a3 сожгла 8.9M входных токенов за 52 LLM-вызова (вход "
          "~200K на вызов).",
          "История сессии разрослась до ~200K токенов (401 сообщение, 693KB). compactMessages "
          "режет только tool-выводы, но пороги slide/summary были выше истории — слайдинг и "
          "суммаризация не срабатывали. Каждый шаг платил полную историю; 52 шага × 200K = 10M.",
          "Пороги снижены (prune=100K/slide=120K/summary=180K) + лимит повторов одного tool_use "
          "подряд (maxSameToolRepeats=6, toolStreak) в streamLoop/continueLoopWithLimit. Тесты "
          "TestToolStreak*."),
      Finding("mode-summary-no-field", "unverified", "high", "docs/chat-output-algorithm.md",
              {"sessions", "mode"},
              "UI показывает mode='' у всех сессий; список /api/sessions не содержит режима.",
              "SessionSummary не сериализовал поле Mode — /api/sessions отдавал сессии без режима.",
              "Поле Mode в сводке сессии (JSON-ключ mode) и его чтение в списке сессий "
              "подтверждены в двух местах исходников и проверены на живом сервере."),
      Finding("mode-empty-fallback-auto", "unverified", "high", "docs/chat-output-algorithm.md",
              {"permissions", "mode"},
              "На старых сессиях (mode='' в БД) модалка разрешения вылезает даже если пользователь "
              "считает режим bypass.",
              "Пустой mode молча превращается в auto (modeOrDefault), а не в bypass.",
              "В режимах auto и пустом читающие инструменты (read, glob, grep и команды оболочки "
              "только для чтения) проходят без окна разрешения, пишущие и командные отклоняются; "
              "bypass хранится в базе, старые сессии считаются auto."),
      Finding(
          "ui-work-block-order", "unverified", "critical", "docs/chat-output-algorithm.md",
          {"render", "stream"},
          "Полотно рабочих текстов вверху сообщения: reasoning-блок развёрнут (обрезан 220px), "
          "тул-карточки и tool-output уходят вниз, итоговый ответ за пределами экрана.",
          "renderMsg ставит .work-block ПЕРЕД .msg-text; после done reasoning остаётся развёрнутым "
          "в balanced/dev; orphan .tool-msg при несовпадении tool_call_id ломает done-финализацию.",
          "После done work-block сворачивается во всех режимах (setWorkDone/renderMsg), "
          "done-финализация целится в последний assistant-месседж (lastAssistantMsgEl), а не в "
          ".msg:last-child."),
      Finding("ui-tool-output-raw", "unverified", "high", "docs/chat-output-algorithm.md",
              {"render", "tool-output"},
              "Результат тула рендерится сырым monospace-текстом без структуры — для человеческого "
              "UI некрасиво.",
              "upsertToolOutput/toolOutputHtml рендерят вывод как есть (raw block). Формат не "
              "парсится; bash-вывод, JSON, sqlite-таблица показываются «голым».",
              "Структурированный рендер: JSON → таблица/детали, CSV/TSV → таблица, ключ-значение → "
              "строки (structuredToolHtml); upsert перерисовывает вместо textContent. Тесты "
              "render-tests.js."),
      Finding("ui-stop-stream-status", "unverified", "medium", "2026-08-02 проверка стрима",
              {"stream", "stop"},
              "При прерывании (stop) work-block статус может остаться «делаю»; sendBtn не "
              "разблокируется до таймаута.",
              "setWorkDone при прерывании не вызывается; stopGen только шлёт {type:'stop'} и "
              "прячет кнопку — не зовёт endSending(), не помечает _done.",
              "stopGen финализирует локально: endSending(), setWorkStopped («остановлено»), _done, "
              "снятие streaming, разблокировка; error-финализатор не создаёт лишний error-месседж "
              "при живом/остановленном ответе."),
      Finding(
          "ui-attach-file", "unverified", "medium", "2026-08-02 пользователь", {"files"},
          "Кнопка прикрепления файла «не работает» (жалоба 2026-08-02).",
          "Клик создавал временный input[type=file] без добавления в DOM — в ряде браузеров диалог "
          "не открывается; цепочка change→FileReader→renderAttachments→runOCR без try/catch.",
          "Постоянный скрытый input в DOM (app.js:2583), скрытие opacity:0+fixed 1×1px вместо "
          "display:none, try/catch в change/onload/onerror. Проверить на живом сервере."),
  };
}

// Unlike the findings, tasks bring their own ids, and the id is the only thing MergeBacklogLocked
// matches on. Giving a seed task a new id therefore makes it a different task for a workspace that
// already holds the old one. A row with an empty id would also be passed over when the list is
// merged from disk, so each row needs one.
std::vector<BacklogItem> SeedBacklog() {
  // The rows run from critical through high and medium to low, and the ids follow the same order.
  // The list keeps this order in memory and in the first backlog.json. Ids have the form
  // DedupeBacklogIDsLocked produces, "b" and at least two digits: if one of these 24 ids were used
  // twice, the later row would be renamed, with the search for a free id starting at 24 + 1, so at
  // b25. Elements of a braced list are copied into the vector, not moved, a cost paid only when a
  // list is built.
  return {
      Task("b01", "critical", "Token budget (лимит на сессию)", "ARCHITECTURE.md P3",
           "Данные уже есть в /api/stats — осталось добавить лимиты и алерты."),
      Task("b02", "critical", "SEARCH/REPLACE edit-каскад", "HANDOFF.md",
           "Несколько замен за один вызов edit с проверкой каждой — как у другого ассистента для "
           "программирования."),
      Task("b03", "high", "Config file (JSON, vemra-style)", "ARCHITECTURE.md P1",
           "Сейчас конфигурация только через флаги/ENV; JSON-файл даст провайдеров, permissions, "
           "project_root."),
      Task("b04", "high", "Project root isolation", "ARCHITECTURE.md P1",
           "Тулы работают только внутри project_root — безопаснее для bash/write/edit."),
      Task("b05", "high", "MCP Phase 2 — полный JSON-RPC over stdio", "ARCHITECTURE.md P1",
           "Tool discovery и жизненный цикл MCP-серверов; сейчас только заглушка."),
      Task("b06", "high", "Loop-abort detection", "ARCHITECTURE.md P3",
           "Повтор одинаковых тулов >N раз = runaway; сейчас есть только жёсткий лимит в 100 "
           "туров."),
      Task("b07", "high", "Бюджет стоимости ($/день, $/сессию) с алертом", "предложение",
           "Факт/оценка уже считаются — нужен порог и уведомление в чате."),
      Task("b08", "high", "Бесшовные сессии + авто-форк при лимите", "идея",
           "При приближении к лимиту контекста/токенов — автоматический форк: сессия продолжается "
           "в свежей, без ручного форка и потери потока."),
      Task("b09", "high", "Mock-LLM для детерминированных E2E", "предложение",
           "Задачи 3–4 (web_search/edit) проваливаются из-за поведения модели — мок даст "
           "стабильные проверки."),
      Task("b10", "medium", "Phase 4 — 3D carousel переключения режимов", "ROADMAP.md",
           "Creative/Balanced/Dev уже работают, но переключение — без карусели с "
           "perspective-трансформацией."),
      Task("b11", "medium", "Phase 5 — встроенный дизайн (UI-компоненты в чате)", "ROADMAP.md",
           "ИИ генерирует не только текст, но и живые компоненты (кнопки, карточки, формы) в стиле "
           "Velmora."),
      Task("b12", "medium", "Sidecar classifier опасных команд", "ARCHITECTURE.md P3",
           "ML-классификатор для Accept mode — умное авторазрешение bash."),
      Task("b13", "medium", "Таймстампы сообщений в БД", "предложение",
           "Сейчас активность по дням считается по updated_at сессии — точные ts дадут честный "
           "график и cost-per-message."),
      Task(
          "b14", "medium", "Автоимена сессий из первого user-сообщения", "предложение",
          "18 сессий в БД — все «New Session»; превью первого сообщения сильно улучшит навигацию."),
      Task("b15", "medium", "Экспорт статистики CSV/JSON", "предложение",
           "Одна кнопка на дашборде — выгрузка /api/stats для отчётов."),
      Task("b16", "medium", "Realtime-usage в шапке чата", "предложение",
           "WS-событие session_stats уже шлётся — показать токены/стоимость компактно рядом с "
           "моделью."),
      Task("b17", "medium", "Fork-дерево в сайдбаре", "предложение",
           "parent_id уже хранится — осталось нарисовать связи parent↔child."),
      Task("b18", "medium", "Миграция «оценка → факт» для старых сессий", "предложение",
           "При новых сообщениях в старых сессиях факт копится, но покрывает только новые туры; "
           "фон-джоб мог бы пересчитать и пометить."),
      Task("b19", "low", "TUI (терминальный интерфейс)", "ARCHITECTURE.md P2",
           "Работа без браузера через stdio-транспорт — как у другого ассистента для "
           "программирования."),
      Task("b20", "low", "JSON-RPC 2.0 поверх WS", "ARCHITECTURE.md P2",
           "Совместимость с vemra и инструментами, типизированные события."),
      Task("b21", "low", "Креативные имена сессий (гибрид)", "идея",
           "Шаблонное имя сразу (прил.+сущ. из списка), LLM-уточнение по кнопке «переименовать»."),
      Task("b22", "low", "Persona Lab (creative-режим)", "идея",
           "Библиотека персона-архетипов (голос+линза+боли) + контекст разговора → карточки "
           "реакций 3-5 персон + синтез приоритетов."),
      Task("b23", "low", "Тема под настроение (авто)", "идея",
           "ИИ считывает тональность разговора и адаптирует палитру Velmora через override "
           "CSS-токенов."),
      Task("b24", "low", "Универсальный MCP (Phase 2)", "идея",
           "Полный JSON-RPC over stdio: персоны, детектор настроения и любые инструменты — как "
           "подключаемые MCP-серверы."),
  };
}

}  // namespace quorel::findings
