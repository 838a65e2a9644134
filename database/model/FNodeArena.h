// FNodeArena: one block of memory for the nodes of a tree built in one go (a whole snapshot read
// from JSON), so that building takes no allocation per node and releasing the tree frees a few
// large chunks instead of every node on its own.
//
// Nodes are made in it as counted blocks (allocate()), and so are the sorted dictionaries' storage
// blocks (through a std::pmr::polymorphic_allocator): each keeps its own count and may outlive the
// tree it came from, shared into other trees as any node is. The arena counts the blocks taken from
// it and frees its chunks when the last one is given back, so a tree's memory is returned when its last node
// is released (one node kept alive keeps its tree's chunks).
//
// Threading: memory is taken by one thread, the builder, while it holds the arena (REQUIRES);
// blocks may be given back from any thread at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>

namespace vod {

class FNodeArena final : public std::pmr::memory_resource {
 public:
  // A new arena held by the caller until release().
  static FNodeArena* make();

  FNodeArena(const FNodeArena&) = delete;
  FNodeArena& operator=(const FNodeArena&) = delete;

  // Gives back the caller's hold; the arena is freed once nothing taken from it is held either.
  void release();

  // allocate() without the call through the memory resource: the builder's way for its nodes,
  // inline while the current chunk has room.
  void* allocateBlock(size_t bytes, size_t alignment) {
    void* block = take(bytes, alignment);
    ++taken_;
    return block;
  }

  // Gives back one counted block taken with allocate() (deallocate() without its arguments). Any
  // thread. Inside a GiveBackBatch of this arena on the calling thread, the block is only counted
  // there.
  void giveBack() noexcept;

  // Gathers the blocks of one arena given back on this thread while it lives (a tree's nodes and
  // blocks released together with the node that held them), and gives them back in one step at its
  // end instead of one atomic step each. Inside a batch of the same arena it does nothing (the
  // outer one gathers); inside a batch of another arena it gathers for its own and then lets the
  // outer one go on. REQUIRES: the caller holds a block of `arena` until the batch is made (the
  // blocks not yet given back keep the arena alive meanwhile).
  class GiveBackBatch {
   public:
    explicit GiveBackBatch(FNodeArena& arena) noexcept;
    ~GiveBackBatch();
    GiveBackBatch(const GiveBackBatch&) = delete;
    GiveBackBatch& operator=(const GiveBackBatch&) = delete;

   private:
    FNodeArena* arena_;      // nullptr when an outer batch of the same arena gathers
    FNodeArena* outerArena_; // the batch this one interrupts, restored at the end
    size_t outerBlocks_;
  };

  // Memory taken from this arena without being counted: given back it is simply dropped. For what
  // lives inside a counted block and goes with it (the arrays of a children block made in the
  // arena): it stays valid while anything taken from the arena is held.
  // REQUIRES for taking: the caller is the builder.
  std::pmr::memory_resource* uncounted() { return &uncounted_; }

 private:
  struct Chunk;
  FNodeArena() = default;
  ~FNodeArena() override;

  // The uncounted view of the arena.
  class Uncounted final : public std::pmr::memory_resource {
   public:
    explicit Uncounted(FNodeArena& arena) : arena_(arena) {}

   private:
    void* do_allocate(size_t bytes, size_t alignment) override { return arena_.take(bytes, alignment); }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    FNodeArena& arena_;
  };

  // `bytes` at `alignment` from the current chunk, or from a new one when it has no room.
  void* take(size_t bytes, size_t alignment) {
    const uintptr_t start = alignedUp(cursor_, alignment);
    if (cursor_ && start + bytes <= reinterpret_cast<uintptr_t>(end_)) [[likely]] {
      cursor_ = reinterpret_cast<char*>(start + bytes);
      return cursor_ - bytes;
    }
    return takeFromNewChunk(bytes, alignment);
  }
  void* takeFromNewChunk(size_t bytes, size_t alignment);
  static uintptr_t alignedUp(const char* p, size_t alignment) {
    return (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(uintptr_t{alignment} - 1);
  }
  // Gives back `blocks` counted blocks at once.
  void giveBack(size_t blocks) noexcept;
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* p, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // The builder's hold counts as kBuilderHold, so that a block given back while it builds never
  // frees the arena; the blocks it takes are counted in taken_ without an atomic operation and
  // added when it lets go.
  static constexpr size_t kBuilderHold = size_t{1} << 62;
  std::atomic<size_t> holds_{kBuilderHold}; // the builder's hold and every block not given back
  size_t taken_ = 0;                        // blocks taken by the builder
  Chunk* chunks_ = nullptr;                 // newest first
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  size_t nextChunkSize_;
  Uncounted uncounted_{*this};
};

} // namespace vod
