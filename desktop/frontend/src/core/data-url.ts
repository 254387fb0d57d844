// Files the page holds as data URLs, turned back into their bytes.

/** The bytes of a data URL (or of bare base64). */
export function dataURLBytes(data: string): Uint8Array {
  const at = data.indexOf("base64,");
  const b64 = at >= 0 ? data.slice(at + 7) : data;
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
