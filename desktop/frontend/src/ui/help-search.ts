// Search in the help: a query matches a text when every word of it, cut to its
// stem, occurs in the text, so "почта" also finds "почты" and "почте".

// Russian inflection endings, longest first; a stem keeps at least three letters.
const ENDINGS = [
  "иями", "ями", "ами", "его", "ого", "ему", "ому", "ыми", "ими", "иях", "ией",
  "ий", "ый", "ой", "ая", "яя", "ое", "ее", "ые", "ие", "ую", "юю", "ов", "ев", "ей", "ам", "ям", "ах", "ях", "ом", "ем", "ию", "ия", "ья", "ье", "ью",
  "а", "я", "о", "е", "ы", "и", "у", "ю", "ь", "й",
];

/** Lower case with ё as е: the form texts are compared in. */
export function fold(s: string): string {
  return s.toLocaleLowerCase("ru").replace(/ё/g, "е");
}

/** The stem of one folded word: its inflection ending cut off. */
export function stem(word: string): string {
  for (const e of ENDINGS) if (word.endsWith(e) && word.length - e.length >= 3) return word.slice(0, -e.length);
  return word;
}

/** Whether every word of the query occurs, by its stem, in one of the texts. */
export function helpMatches(query: string, ...texts: string[]): boolean {
  const words = fold(query).split(/[^\p{L}\p{N}]+/u).filter(Boolean).map(stem);
  if (!words.length) return true;
  const hay = fold(texts.join("\n"));
  return words.every((w) => hay.includes(w));
}
