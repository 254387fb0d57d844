// Which addresses a contact's site may link to: http and https only; a site
// typed without a scheme is taken as https.

/** The address a site links to: http(s) kept, no scheme gets https://, any other scheme none. */
export function siteHref(site: string): string | null {
  const s = site.trim();
  if (!s) return null;
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(s);
  if (!scheme) return /^[\p{L}\p{N}.-]+\.[\p{L}]{2,}(?:[:/?#]|$)/u.test(s) ? "https://" + s : null;
  if (!/^https?$/i.test(scheme[1])) return null;
  return /^https?:\/\/[^\s/]/i.test(s) ? s : null;
}
