// Finished answers that are ready documents (a letter, a plan, a protocol…):
// the kind, title and addressee the creative mode shows on the answer's card.

export const ARTIFACT_TYPES = ["letter", "plan", "brief", "protocol", "report", "contract", "summary", "document", "memo", "proposal", "other"] as const;
export type ArtifactType = (typeof ARTIFACT_TYPES)[number];

export interface Artifact {
  type: ArtifactType;
  title: string;
  /** The addressee line. */
  meta: string;
  /** The text without the marker. */
  body: string;
}

export const ARTIFACT_LABELS: Record<ArtifactType, string> = {
  letter: "Письмо",
  plan: "План",
  brief: "Бриф",
  protocol: "Протокол",
  report: "Отчёт",
  contract: "Договор",
  summary: "Резюме",
  document: "Документ",
  memo: "Служебная записка",
  proposal: "Коммерческое предложение",
  other: "Документ",
};

const WORDS: Array<[ArtifactType, string[]]> = [
  ["letter", ["letter", "письмо", "письма"]],
  ["plan", ["plan", "план", "повестка", "agenda"]],
  ["brief", ["brief", "бриф"]],
  ["protocol", ["protocol", "протокол"]],
  ["report", ["report", "отчёт", "отчет", "отчёта"]],
  ["contract", ["contract", "договор", "соглашение", "contract_draft"]],
  ["summary", ["summary", "саммари", "резюме"]],
  ["document", ["document", "документ", "note", "справка"]],
  ["memo", ["memo", "служебка", "служебная записка"]],
  ["proposal", ["proposal", "кп", "коммерческое предложение", "компредложение"]],
];
const BY_WORD = new Map(WORDS.flatMap(([type, words]) => words.map((w) => [w, type] as const)));

/** The type a marker's word names; anything unknown is "other". */
export function normaliseType(word: string): ArtifactType {
  const w = word.trim().toLowerCase().replace(/\s+/g, " ");
  return BY_WORD.get(w) ?? "other";
}

const MARKER = /^[\s\n]*\[artifact:\s*([\p{L}_-]+(?:[ \t]+[\p{L}_-]+)*)\s*\][ \t]*\n?/iu;
const LIST = /^[ \t]*(?:[-*•]|\d+[.)])[ \t]/mu;
const DATE_TIME = /(?:^|[^\d])(?:\d{1,2}[./-]\d{1,2}|\d{1,2}:\d{2})(?!\d)/u;

function looksLike(text: string): ArtifactType | null {
  const t = text.toLowerCase();
  const list = LIST.test(text);
  const when = DATE_TIME.test(text);
  if (/(?:^|[^\p{L}])уважаем[^\n.,!?;:]{0,60}[.,!?;:]/u.test(t) && /с уважением|с наилучшими|подпись|искренне/u.test(t)) return "letter";
  if (/служебная записка|служебной записки|служебную записку/u.test(t)) return "memo";
  if (/коммерческое предложение|компредложение/u.test(t) && /стоимост|цен[аеуыо]|услови|предложени|оферт|расч[её]т/u.test(t)) return "proposal";
  if (/присутствовал|повестк|решил|постановил|решени|протокол/u.test(t) && (list || when)) return "protocol";
  if (/сделано|выполнено|в работе|в процессе|блокер|заверш|готово|результат/u.test(t) && list) return "report";
  if (list && (when || /ответственн/u.test(t)) && /план|повестк|шаг|этап/u.test(t)) return "plan";
  if (/стороны|предмет договора|настоящий договор|соглашение заключено/u.test(t)) return "contract";
  if (/кратк|резюме|саммари|summary|итог/u.test(t) && list && text.length < 1200) return "summary";
  return null;
}

const NOT_TITLE = /^(?:уважаем|здравствуй|добр(?:ый|ое)|привет|кому|господину|госпоже|№|1\.|\p{Lu}\d)/iu;

/** The first non-blank line when it reads as a title; else "". */
export function artifactTitle(body: string): string {
  const line = body.split("\n").find((l) => l.trim()) ?? "";
  const plain = line.trim().replace(/^#{1,6}\s+/, "").replace(/^\*\*(.*)\*\*$/, "$1").trim();
  if (!plain || plain.length > 90 || NOT_TITLE.test(plain) || LIST.test(line)) return "";
  return plain;
}

/** The addressee: the first phrase starting with "Кому", "Господину", "Госпоже" or "Уважаем…". */
export function artifactMeta(body: string): string {
  const m = /(?:Кому|Господину|Госпоже|Уважаем\p{L}*)[^,.\n]{0,60}(?=[,.\n]|$)/u.exec(body);
  return m ? m[0].trim() : "";
}

/** The artifact a finished answer is, or null. */
export function detectArtifact(text: string): Artifact | null {
  const marked = MARKER.exec(text);
  let type: ArtifactType | null;
  let body: string;
  if (marked) {
    type = normaliseType(marked[1]);
    body = text.slice(marked[0].length).replace(/^\n+/, "");
  } else {
    body = text.replace(/^\n+/, "");
    type = looksLike(body);
  }
  if (!type) return null;
  return { type, title: artifactTitle(body), meta: artifactMeta(body), body };
}
