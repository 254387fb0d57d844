// Builds the page into a folder: node build.mjs [--out DIR] [--tests DIR]
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? resolve(args[i + 1]) : def;
};
const out = opt("--out", join(here, "dist"));
const testsOut = opt("--tests", "");

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "fonts"), { recursive: true });

await build({
  entryPoints: { app: join(here, "src/main.ts"), "diag-capture": join(here, "src/diag-capture.ts") },
  outdir: out,
  bundle: true,
  format: "esm",
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  target: ["chrome100", "safari15"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  logLevel: "warning",
});

// The spell checker runs in a worker of its own, beside its dictionaries.
mkdirSync(join(out, "spellcheck"), { recursive: true });
await build({
  entryPoints: { "spell-worker": join(here, "src/spell/worker.ts") },
  outdir: join(out, "spellcheck"),
  bundle: true,
  format: "iife",
  target: ["chrome100", "safari15"],
  minify: true,
  legalComments: "none",
  logLevel: "warning",
});
const dictionaries = [
  ["dictionary-ru", "ru_RU"],
  ["dictionary-en", "en_US"],
];
for (const [pkg, name] of dictionaries) {
  for (const ext of ["aff", "dic"]) cpSync(join(here, "node_modules", pkg, "index." + ext), join(out, "spellcheck", name + "." + ext));
}

// In-page recognition: the engine's worker and core from npm, the language
// data from the system's Tesseract packages. Nothing is fetched from elsewhere.
const tess = join(out, "vendor/tesseract");
mkdirSync(tess, { recursive: true });
cpSync(join(here, "node_modules/tesseract.js/dist/worker.min.js"), join(tess, "worker.min.js"));
for (const core of ["tesseract-core-simd-lstm.wasm.js", "tesseract-core-lstm.wasm.js"]) {
  cpSync(join(here, "node_modules/tesseract.js-core", core), join(tess, core));
}
const tessdata = ["/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"].find((d) => existsSync(join(d, "rus.traineddata")));
if (!tessdata) throw new Error("build: no rus.traineddata; run scripts/install-deps.sh (tesseract-ocr-rus, tesseract-ocr-eng)");
for (const lang of ["rus", "eng"]) cpSync(join(tessdata, lang + ".traineddata"), join(tess, lang + ".traineddata"));

cpSync(join(here, "static/index.html"), join(out, "index.html"));
cpSync(join(here, "static/app.css"), join(out, "app.css"));
cpSync(join(here, "static/editor.css"), join(out, "editor.css"));

// DejaVu keeps Cyrillic text readable where the system has no such font.
const dejavu = "/usr/share/fonts/truetype/dejavu";
const fonts = ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"];
for (const f of fonts) if (existsSync(join(dejavu, f))) cpSync(join(dejavu, f), join(out, "fonts", f));

if (testsOut) {
  mkdirSync(testsOut, { recursive: true });
  const unit = join(here, "test/unit");
  const entries = readdirSync(unit).filter((f) => f.endsWith(".test.ts"));
  await build({
    entryPoints: entries.map((f) => join(unit, f)),
    outdir: testsOut,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    external: ["node:*"],
    logLevel: "warning",
  });
}
writeFileSync(join(out, ".stamp"), new Date().toISOString() + "\n");
