#include "database/model/FNodeArena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vod {
namespace {

// Chunks start small (a tree of a few nodes takes one small chunk) and double up to the largest.
constexpr size_t kFirstChunkSize = 4 * 1024;
constexpr size_t kLargestChunkSize = 256 * 1024;

// The arena whose given-back blocks this thread is gathering, and how many it has gathered.
thread_local FNodeArena* tBatchArena = nullptr;
thread_local size_t tBatchBlocks = 0;

} // namespace

struct FNodeArena::Chunk {
  Chunk* next;
};

FNodeArena* FNodeArena::make() {
  auto* arena = new FNodeArena();
  arena->nextChunkSize_ = kFirstChunkSize;
  return arena;
}

FNodeArena::~FNodeArena() {
  while (chunks_) {
    Chunk* next = chunks_->next;
    std::free(chunks_);
    chunks_ = next;
  }
}

void FNodeArena::release() {
  // The builder's hold is replaced by the blocks it took.
  size_t replaced = kBuilderHold - taken_;
  if (holds_.fetch_sub(replaced, std::memory_order_acq_rel) == replaced) delete this;
}

void* FNodeArena::takeFromNewChunk(size_t bytes, size_t alignment) {
  size_t size = std::max(nextChunkSize_, bytes + alignment + sizeof(Chunk));
  nextChunkSize_ = std::min(nextChunkSize_ * 2, kLargestChunkSize);
  auto* chunk = static_cast<Chunk*>(std::malloc(size));
  if (!chunk) throw std::bad_alloc();
  chunk->next = chunks_;
  chunks_ = chunk;
  cursor_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + size;
  char* start = reinterpret_cast<char*>(alignedUp(cursor_, alignment));
  cursor_ = start + bytes;
  return start;
}

void* FNodeArena::do_allocate(size_t bytes, size_t alignment) {
  return allocateBlock(bytes, alignment);
}

void FNodeArena::do_deallocate(void*, size_t, size_t) {
  giveBack();
}

void FNodeArena::giveBack() noexcept {
  if (tBatchArena == this) {
    ++tBatchBlocks;
    return;
  }
  giveBack(1);
}

void FNodeArena::giveBack(size_t blocks) noexcept {
  if (blocks != 0 && holds_.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) delete this;
}

FNodeArena::GiveBackBatch::GiveBackBatch(FNodeArena& arena) noexcept
    : arena_(&arena), outerArena_(tBatchArena), outerBlocks_(tBatchBlocks) {
  if (outerArena_ == &arena) {
    arena_ = nullptr;
    return;
  }
  tBatchArena = &arena;
  tBatchBlocks = 0;
}

FNodeArena::GiveBackBatch::~GiveBackBatch() {
  if (!arena_) return;
  size_t blocks = tBatchBlocks;
  tBatchArena = outerArena_;
  tBatchBlocks = outerBlocks_;
  arena_->giveBack(blocks);
}

} // namespace vod
