// A long finished answer is laid out in pieces of blocks that the browser
// skips while they are off screen, as the streaming answer is. Without them a
// new message below a long answer that is still in view costs the browser a
// walk over every element of that answer in the next frame.

/** Answers of at most this many blocks stay as they are. */
export const PIECE_MIN_BLOCKS = 40;
/** Blocks in one piece, at least. */
export const PIECE_BLOCKS = 16;

/**
 * Whether a piece may start at this block: only before a block without a top
 * margin, since a piece keeps its blocks' margins inside it. The gap between
 * two pieces is then the bottom margin of the block above, as it is between
 * two blocks that meet.
 */
export function startsPiece(tag: string, cls: string): boolean {
  switch (tag) {
    case "P":
    case "UL":
    case "OL":
    case "BLOCKQUOTE":
    case "DL":
      return true;
    case "DIV":
      return /^(code-card|diff-card|term-card|md-table-wrap)\b/.test(cls);
    default:
      return false;
  }
}

/** The indices of the blocks that start a piece; empty when the answer stays whole. */
export function pieceStarts(blocks: readonly { tag: string; cls: string }[]): number[] {
  if (blocks.length <= PIECE_MIN_BLOCKS) return [];
  const starts = [0];
  for (let i = 1; i < blocks.length; i++) if (i - starts.at(-1)! >= PIECE_BLOCKS && startsPiece(blocks[i].tag, blocks[i].cls)) starts.push(i);
  return starts.length > 1 ? starts : [];
}

/** Moves the blocks of a rendered answer into pieces when it is long. */
export function pieceBlocks(md: HTMLElement): void {
  const blocks = [...md.children];
  const starts = pieceStarts(blocks.map((b) => ({ tag: b.tagName, cls: b.className })));
  if (!starts.length) return;
  const pieces = document.createDocumentFragment();
  const newPiece = () => pieces.appendChild(Object.assign(document.createElement("div"), { className: "md-piece" }));
  let piece = newPiece();
  let next = 1;
  let block = 0;
  for (const node of [...md.childNodes]) {
    if (node === blocks[block]) {
      if (block === starts[next]) {
        piece = newPiece();
        next++;
      }
      block++;
    }
    piece.append(node);
  }
  md.append(pieces);
}
