/*
 * Keeps the running total of what a read has built and turns passing the limit into a lasting
 * refusal: releases lower the total, but a limit once passed stays passed. StoreCharge remembers
 * its own share so that it can give it all back at once. The size functions estimate the heap
 * behind each model element, and ModelBytes joins them for a whole paragraph.
 */
#include "internal/document/docx/read/read_budget.h"

#include <algorithm>
#include <string>

namespace quorel::document {
namespace {

// What malloc takes for one block beyond what was asked.
constexpr size_t kAllocOverhead = 16;

template <class T>
size_t VectorBytes(const std::vector<T>& v) {
  // Capacity is counted, not size, since reserved room takes memory too.
  return v.capacity() > 0 ? v.capacity() * sizeof(T) + kAllocOverhead : 0;
}

}  // namespace

ReadBudget ReadBudget::ForInflated(size_t inflated) {
  return ReadBudget(inflated * kReadBudgetPerByte + kReadBudgetBase);
}

bool ReadBudget::Charge(size_t bytes) {
  used_ += bytes;
  if (used_ > limit_) exceeded_ = true;
  return !exceeded_;
}

// A release larger than the total stops at zero, since an unsigned count would wrap.
void ReadBudget::Release(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }

void StoreCharge::Replace(size_t old_bytes, size_t new_bytes) {
  if (budget_ == nullptr) return;
  budget_->Release(old_bytes);
  budget_->Charge(new_bytes);
  // With 100 charged, replacing 40 by 60 leaves 120; the min keeps the subtraction from going
  // below zero.
  charged_ = charged_ - std::min(old_bytes, charged_) + new_bytes;
}

void StoreCharge::Drop() {
  if (budget_ != nullptr) budget_->Release(charged_);
  charged_ = 0;
}

size_t StringHeapBytes(const std::string& s) {
  // Short strings live inside the object.
  return s.capacity() > 15 ? s.capacity() + 1 + kAllocOverhead : 0;
}

base::Error ReadBudget::Refusal() const {
  // The limit is rounded up to whole megabytes: 33 MiB and one byte shows as 34.
  return base::Error(
      "docx: документ слишком сложен для чтения: его разбор занял бы больше " +
      std::to_string((limit_ + (size_t{1} << 20) - 1) >> 20) +
      " МБ памяти, а для файла такого размера это недопустимо");
}

size_t HeapBytes(const Segment& s) {
  size_t n = StringHeapBytes(s.text) + StringHeapBytes(s.vert_align) +
             StringHeapBytes(s.color) + StringHeapBytes(s.font) + StringHeapBytes(s.href) +
             StringHeapBytes(s.field) + StringHeapBytes(s.raw_id);
  // A picture's bytes are the package's own part, moved or shared.
  if (s.image) n += sizeof(SegImage) + kAllocOverhead;
  return n;
}

size_t ParagraphOwnBytes(const Paragraph& p) {
  size_t n = VectorBytes(p.segs) + StringHeapBytes(p.p_style) + VectorBytes(p.unread_text);
  for (const Segment& s : p.segs) n += HeapBytes(s);
  for (const std::string& t : p.unread_text) n += StringHeapBytes(t);
  return n;
}

size_t CellOwnBytes(const DocCell& c) {
  return VectorBytes(c.paras) + StringHeapBytes(c.shading);
}

size_t TableOwnBytes(const DocTable& t) {
  size_t n = sizeof(DocTable) + 2 * kAllocOverhead + VectorBytes(t.rows) + VectorBytes(t.grid) +
             StringHeapBytes(t.layout);
  for (const auto& row : t.rows) n += VectorBytes(row);
  return n;
}

size_t ModelBytes(const Paragraph& p) {
  size_t n = ParagraphOwnBytes(p);
  if (p.table) {
    n += TableOwnBytes(*p.table);
    for (const auto& row : p.table->rows) {
      for (const DocCell& c : row) {
        n += CellOwnBytes(c);
        // Cell paragraphs are added whole here, which also takes in tables nested inside them.
        for (const Paragraph& cp : c.paras) n += ModelBytes(cp);
      }
    }
  }
  return n;
}

}  // namespace quorel::document
