// A table as text for the clipboard (tab-separated) and as CSV. A cell that
// begins with "=", "+", "-" or "@" gets a leading apostrophe, so a spreadsheet
// shows it instead of running it as a formula.

function safeCell(v: string): string {
  return /^[=+\-@]/.test(v) ? "'" + v : v;
}

export function tsvOf(rows: string[][]): string {
  return rows.map((r) => r.map((c) => safeCell(c).replace(/[\t\n]/g, " ")).join("\t")).join("\n");
}

export function csvOf(rows: string[][]): string {
  const cell = (raw: string) => {
    const v = safeCell(raw);
    return /[",\n]/.test(v) ? '"' + v.replace(/"/g, '""') + '"' : v;
  };
  return "\uFEFF" + rows.map((r) => r.map(cell).join(",")).join("\r\n");
}
