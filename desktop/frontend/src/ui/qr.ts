// QR codes drawn by the page: byte mode with the text as UTF-8, error
// correction level M, the smallest version that holds the text and the mask
// the standard's penalty rules choose (qrcode-generator), drawn as one path.
import qrcode from "qrcode-generator";

/** Bytes of version 40 at level M in byte mode. */
export const QR_CAPACITY = 2331;

const utf8 = new TextEncoder();
// The library reads the text through this hook; as UTF-8, not Latin-1.
qrcode.stringToBytes = (s: string) => Array.from(utf8.encode(s));

export interface QrMatrix {
  size: number;
  dark(row: number, col: number): boolean;
}

export function encodeQr(text: string): QrMatrix {
  if (utf8.encode(text).length > QR_CAPACITY) throw new Error(`текст длиннее ${QR_CAPACITY} байт, которые вмещает QR-код`);
  const qr = qrcode(0, "M");
  qr.addData(text, "Byte");
  qr.make();
  return { size: qr.getModuleCount(), dark: (r, c) => qr.isDark(r, c) };
}

/** The code as an SVG picture: `scale` pixels a module, `quiet` light modules around it. */
export function drawQr(text: string, scale = 3, quiet = 4): SVGSVGElement {
  const m = encodeQr(text);
  const side = m.size + 2 * quiet;
  let d = "";
  for (let r = 0; r < m.size; r++) {
    for (let c = 0; c < m.size; c++) {
      if (!m.dark(r, c)) continue;
      let run = 1;
      while (c + run < m.size && m.dark(r, c + run)) run++;
      d += `M${c + quiet} ${r + quiet}h${run}v1h-${run}z`;
      c += run - 1;
    }
  }
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${side} ${side}`);
  svg.setAttribute("width", String(side * scale));
  svg.setAttribute("height", String(side * scale));
  svg.setAttribute("shape-rendering", "crispEdges");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", "QR-код");
  svg.classList.add("qr");
  const bg = document.createElementNS(ns, "rect");
  bg.setAttribute("width", String(side));
  bg.setAttribute("height", String(side));
  bg.setAttribute("fill", "#fff");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", d);
  path.setAttribute("fill", "#000");
  svg.append(bg, path);
  return svg;
}
