/*
 * Cuts one input into fixed-size pieces, deflates them on up to four threads and joins the results
 * into a single raw Deflate stream, which libzip can then take as ready-made member data.
 * DeflateMember gives each index its own Piece slot, waits for the workers, then appends the slots
 * in index order and folds their CRCs into one. DeflatedSource moves such a result into a
 * heap-allocated SourceState, which SourceCallback reads out to libzip and deletes on the free
 * command.
 */
#include "internal/docedit/deflate_member.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace quorel::docedit {
namespace {

// Deflate cannot refer back further than this, so a longer dictionary would gain nothing.
constexpr size_t kWindow = 32 * 1024;
// Each thread holds a deflate state and its piece's output while it works:
// a few of them keep that room small beside the part itself.
constexpr unsigned kMaxThreads = 4;
constexpr size_t kOutStep = 64 * 1024;

struct Piece {
  std::string out;
  uint32_t crc = 0;
  size_t len = 0;
  bool ok = false;
};

// One piece as raw Deflate: primed with the window before it, ended with a
// sync flush (byte aligned, not final) unless it is the last.
void DeflatePiece(std::string_view in, size_t begin, size_t end, bool last, int level,
                  Piece& piece) {
  z_stream zs{};
  // Negative window bits mean no zlib header or trailer; either would corrupt the joined stream at
  // a piece boundary.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // Set up after a successful init, so deflateEnd runs on the later returns and also when growing
  // the output throws.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  if (begin > 0) {
    // With 1 MiB pieces, piece 1 begins at 1048576 and takes its dictionary from 1015808.
    size_t from = begin > kWindow ? begin - kWindow : 0;
    if (deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in.data() + from),
                             static_cast<uInt>(begin - from)) != Z_OK) {
      return;
    }
  }
  const size_t len = end - begin;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + begin));
  zs.avail_in = static_cast<uInt>(len);
  // The output grows by steps as it is made: a room of the whole bound for
  // every piece at once would be the size of the input itself.
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  int rc = Z_OK;
  // A full buffer can mean that output is still pending, so deflate is called again with the same
  // flush value until it leaves room or stops returning Z_OK.
  do {
    size_t have = piece.out.size();
    piece.out.resize(have + kOutStep);
    zs.next_out = reinterpret_cast<Bytef*>(piece.out.data() + have);
    zs.avail_out = static_cast<uInt>(kOutStep);
    rc = deflate(&zs, flush);
    piece.out.resize(have + kOutStep - zs.avail_out);
  } while (rc == Z_OK && zs.avail_out == 0);
  if ((last && rc != Z_STREAM_END) || (!last && (rc != Z_OK || zs.avail_in != 0))) return;
  piece.out.shrink_to_fit();
  // Taken over the piece without its dictionary, as crc32_combine needs CRCs of adjoining,
  // non-overlapping ranges.
  piece.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(in.data() + begin), static_cast<uInt>(len)));
  piece.len = len;
  // Set last, so an early return leaves the piece marked as failed.
  piece.ok = true;
}

struct SourceState {
  DeflatedMember member;
  size_t offset = 0;
  zip_error_t error;
};

zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the data n is 0, which libzip reads as end of file.
      size_t n = std::min<size_t>(len, s->member.data.size() - s->offset);
      std::memcpy(data, s->member.data.data() + s->offset, n);
      s->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Giving the method as Deflate, with both sizes and the CRC of the uncompressed input, is
      // what lets libzip copy the bytes as they are.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = s->member.size;
      st->comp_size = s->member.data.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = s->member.crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

base::Result<DeflatedMember> DeflateMember(std::string_view in, int level) {
  // Rounds up, and an empty input still gets one piece, so that a final block is written: 0 bytes
  // give 1 piece, 1048577 give 2.
  const size_t count = std::max<size_t>(1, (in.size() + kDeflatePiece - 1) / kDeflatePiece);
  std::vector<Piece> pieces(count);
  auto run = [&](size_t i) {
    size_t begin = i * kDeflatePiece;
    size_t end = std::min(in.size(), begin + kDeflatePiece);
    // An exception leaving a thread's function would end the process, so it becomes a failed piece
    // instead.
    try {
      DeflatePiece(in, begin, end, i + 1 == count, level, pieces[i]);
    } catch (const std::exception&) {
      pieces[i].ok = false;  // out of memory: reported below
    }
  };
  const unsigned threads =
      static_cast<unsigned>(std::min<size_t>({count, kMaxThreads,
                                              std::max(1u, std::thread::hardware_concurrency())}));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) run(i);
  } else {
    // Hands each index to one worker, so the slots need no lock. It is declared before the pool
    // because the threads use it until the pool's destructor has joined them.
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) run(i);
    };
    std::vector<std::jthread> pool;
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::exception&) {
      // No more threads to be had: the ones started and this one share the rest.
    }
    worker();
  }
  DeflatedMember out;
  size_t total = 0;
  for (const Piece& p : pieces) {
    if (!p.ok) return base::Fail("deflate: a piece could not be compressed");
    total += p.out.size();
  }
  out.data.reserve(total);
  uLong crc = crc32(0, nullptr, 0);
  for (Piece& p : pieces) {
    out.data += p.out;
    // Frees the piece's buffer at once, where clear() could keep its capacity while the joined
    // copy grows.
    std::string().swap(p.out);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.len));
  }
  out.crc = static_cast<uint32_t>(crc);
  out.size = in.size();
  return out;
}

zip_source_t* DeflatedSource(DeflatedMember member, zip_error_t* error) {
  auto* state = new SourceState{std::move(member), 0, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function_create(SourceCallback, state, error);
  if (src == nullptr) {
    zip_error_fini(&state->error);
    // With no source made, the free command will not come, so the state is released here.
    delete state;
  }
  return src;
}

}  // namespace quorel::docedit
