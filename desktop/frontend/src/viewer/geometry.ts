// The image viewer's arithmetic: fitting, zooming about a point, keeping the
// picture on the stage, and what a swipe means. Pure functions.
import { RAW_EXTS, extOf } from "../attach/kinds";

export const MIN_SCALE = 0.005;
export const MAX_SCALE = 8;
export const FIT_MARGIN = 24;

export function clampScale(s: number): number {
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));
}

/** The scale that shows the whole picture on the stage, never above 1. */
export function fitScale(imgW: number, imgH: number, stageW: number, stageH: number): number {
  return clampScale(Math.min(1, (stageW - FIT_MARGIN) / imgW, (stageH - FIT_MARGIN) / imgH));
}

export interface Pan {
  x: number;
  y: number;
}

/** The pan limited so the picture never leaves more than its overflow. */
export function clampPan(pan: Pan, imgW: number, imgH: number, scale: number, rotation: number, stageW: number, stageH: number): Pan {
  const turned = ((rotation % 360) + 360) % 180 === 90;
  const w = (turned ? imgH : imgW) * scale;
  const hh = (turned ? imgW : imgH) * scale;
  const mx = Math.max(0, (w - stageW) / 2);
  const my = Math.max(0, (hh - stageH) / 2);
  return { x: Math.min(mx, Math.max(-mx, pan.x)), y: Math.min(my, Math.max(-my, pan.y)) };
}

/**
 * Zooms by `factor` keeping the stage point (px, py), measured from the
 * stage's centre, in place.
 */
export function zoomAt(scale: number, pan: Pan, factor: number, px: number, py: number): { scale: number; pan: Pan } {
  const next = clampScale(scale * factor);
  const k = next / scale;
  return { scale: next, pan: { x: px - (px - pan.x) * k, y: py - (py - pan.y) * k } };
}

/** A swipe's outcome: -1 back, 1 forward, 0 none. */
export function swipePage(dx: number, stageW: number): -1 | 0 | 1 {
  const need = Math.max(40, stageW * 0.12);
  if (Math.abs(dx) <= need) return 0;
  return dx < 0 ? 1 : -1;
}

export type FileKind = "raw" | "decode" | "native";

export function fileKind(name: string, type: string): FileKind {
  const ext = extOf(name);
  if (RAW_EXTS.has(ext)) return "raw";
  const t = (type || "").toLowerCase();
  if (["image/heic", "image/heif", "image/tif", "image/tiff"].includes(t) || ["heic", "heif", "tif", "tiff"].includes(ext)) return "decode";
  return "native";
}

/** "unsupported: heic" → "HEIC"; other errors give nothing. */
export function unsupportedFormat(error: string): string {
  if (!error.startsWith("unsupported")) return "";
  const at = error.indexOf(":");
  return at < 0 ? "" : error.slice(at + 1).trim().toUpperCase();
}
