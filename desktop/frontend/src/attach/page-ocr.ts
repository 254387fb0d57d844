// Recognition of text in images inside the page: the Tesseract engine built
// for the web, its worker, core and Russian and English data all served by
// the program itself. Loaded on first use.

/** Long side of the picture the engine reads, and the limits of scaling to it. */
export const OCR_LONG_SIDE = 2200;
export const OCR_TIMEOUT_MS = 40_000;
export const MIN_CONFIDENCE = 35;

interface TessWorker {
  setParameters(p: Record<string, string>): Promise<unknown>;
  recognize(img: HTMLCanvasElement): Promise<{ data: { text: string; confidence: number } }>;
  terminate(): Promise<unknown>;
}

const BASE = "/vendor/tesseract/";
const CORES = ["tesseract-core-simd-lstm.wasm.js", "tesseract-core-lstm.wasm.js"];

let engine: Promise<TessWorker> | null = null;
let onProgress: ((p: number) => void) | null = null;

async function create(core: string): Promise<TessWorker> {
  // A CommonJS module: its members sit on the default export once bundled.
  const mod = await import("tesseract.js");
  const T = ((mod as unknown as { default?: typeof mod }).default ?? mod) as typeof mod;
  const abs = (p: string) => new URL(BASE + p, location.href).href;
  const w = (await T.createWorker("rus+eng", T.OEM.LSTM_ONLY, {
    workerPath: abs("worker.min.js"),
    corePath: abs(core),
    langPath: abs("").replace(/\/$/, ""),
    gzip: false,
    cacheMethod: "none",
    workerBlobURL: false,
    logger: (m: { status: string; progress: number }) => {
      if (m.status === "recognizing text") onProgress?.(m.progress);
    },
  })) as unknown as TessWorker;
  await w.setParameters({ user_defined_dpi: "300", preserve_interword_spaces: "1" });
  return w;
}

/** The engine, made once; a second try uses the core without SIMD. */
function getEngine(): Promise<TessWorker> {
  if (!engine) {
    engine = create(CORES[0]).catch(() => create(CORES[1]));
    engine.catch(() => (engine = null));
  }
  return engine;
}

function discard(): void {
  const e = engine;
  engine = null;
  void e?.then((w) => w.terminate()).catch(() => {});
}

/** Scale factor that brings the long side to OCR_LONG_SIDE, within 0.5 to 3. */
export function ocrScale(w: number, h: number): number {
  const long = Math.max(w, h) || 1;
  return Math.min(3, Math.max(0.5, OCR_LONG_SIDE / long));
}

/**
 * Grey by luminance, stretched from the darkest to the brightest value, and
 * inverted when the picture is mostly dark (a dark window's screenshot).
 */
export function preprocess(px: Uint8ClampedArray): void {
  let lo = 255;
  let hi = 0;
  let sum = 0;
  const n = px.length / 4;
  for (let i = 0; i < px.length; i += 4) {
    const y = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2];
    px[i] = y;
    if (px[i] < lo) lo = px[i];
    if (px[i] > hi) hi = px[i];
    sum += y;
  }
  const invert = n > 0 && sum / n < 110;
  const span = hi - lo || 1;
  for (let i = 0; i < px.length; i += 4) {
    let v = ((px[i] - lo) * 255) / span;
    if (invert) v = 255 - v;
    px[i] = px[i + 1] = px[i + 2] = v;
  }
}

async function loadImage(dataURL: string): Promise<HTMLImageElement> {
  const img = new Image();
  img.decoding = "async";
  img.src = dataURL;
  await img.decode();
  return img;
}

async function prepared(dataURL: string): Promise<HTMLCanvasElement> {
  const img = await loadImage(dataURL);
  const k = ocrScale(img.naturalWidth, img.naturalHeight);
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(img.naturalWidth * k));
  c.height = Math.max(1, Math.round(img.naturalHeight * k));
  const g = c.getContext("2d", { willReadFrequently: true })!;
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = "high";
  g.drawImage(img, 0, 0, c.width, c.height);
  const data = g.getImageData(0, 0, c.width, c.height);
  preprocess(data.data);
  g.putImageData(data, 0, 0);
  return c;
}

export interface PageOcrResult {
  text: string;
  confidence: number;
  ms: number;
}

/**
 * Reads the text of an image. Rejects on any failure and after 40 seconds
 * (the engine is then thrown away, the next image makes a new one).
 */
export async function recognizeInPage(dataURL: string, progress: (p: number) => void): Promise<PageOcrResult> {
  const t0 = performance.now();
  let timer = 0;
  const timeout = new Promise<never>((_, reject) => {
    timer = window.setTimeout(() => {
      discard();
      reject(new Error("OCR timeout"));
    }, OCR_TIMEOUT_MS);
  });
  try {
    const run = (async () => {
      const [canvas, w] = await Promise.all([prepared(dataURL), getEngine()]);
      onProgress = progress;
      const r = await w.recognize(canvas);
      return { text: (r.data.text || "").trim(), confidence: r.data.confidence ?? 0, ms: Math.round(performance.now() - t0) };
    })();
    return await Promise.race([run, timeout]);
  } finally {
    clearTimeout(timer);
    onProgress = null;
  }
}
