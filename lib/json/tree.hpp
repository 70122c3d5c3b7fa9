// The storage behind the compact tree, for the tree and the parser only: counted
// text blocks, document arenas, and the ways to build values from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace veskjson::detail {

// A text of its own: [references][size][text][NUL], in 32-bit words before the text.
std::uint32_t* NewBlock(std::string_view s);
void RetainBlock(const std::uint32_t* block) noexcept;
void ReleaseBlock(const std::uint32_t* block) noexcept;

// A document's texts and keys, in chunks of kChunk bytes each aligned to its size and
// naming the arena in its first word, so that a text finds the arena's count from its
// own address. Every reference to a text in it (a value, a key) counts once; the
// arena goes with the last one.
class Arena {
 public:
  static constexpr std::size_t kChunk = std::size_t(64) << 10;
  // Longer texts get a block of their own rather than a piece of a chunk.
  static constexpr std::size_t kLargest = std::size_t(4) << 10;

  // A new arena, counted once for its maker.
  static Arena* Create();
  // Adds n references.
  void retain(std::size_t n) noexcept;
  // One more reference, from the thread that is still building the document: nobody
  // else can see the arena yet.
  void retainBuilding() noexcept { ++refs_; }
  void release() noexcept;
  // The arena holding the text at p.
  static Arena* Of(const void* p) noexcept {
    return *reinterpret_cast<Arena* const*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(kChunk - 1));
  }
  // n bytes aligned to align (at most 8); n at most kLargest + 8.
  char* allocate(std::size_t n, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~std::uintptr_t(align - 1);
    if (cur_ == nullptr || at + n > reinterpret_cast<std::uintptr_t>(end_)) {
      addChunk();
      at = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~std::uintptr_t(align - 1);
    }
    cur_ = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<char*>(at);
  }

 private:
  Arena() = default;
  ~Arena();
  void addChunk();
  std::uint64_t refs_ = 1;
  std::vector<void*> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// What the tree keeps private, for the parser.
struct Access {
  // A text already in an arena (NUL-terminated there); the caller counts the reference.
  static Value ArenaText(const char* p, std::size_t n) noexcept {
    Value v;
    v.kind_ = Kind::String;
    v.home_ = Value::Home::Arena;
    v.n_ = static_cast<std::uint32_t>(n);
    v.s_ = p;
    return v;
  }
  // The empty text, which nothing counts.
  static Value EmptyText() noexcept {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = "";
    return v;
  }
  // A key whose block is in an arena; the caller counts the reference.
  static Key ArenaKey(const std::uint32_t* block) noexcept {
    Key k;
    k.p_ = reinterpret_cast<std::uintptr_t>(block) | 1;
    return k;
  }
  // The n values from first on, moved into an array of exactly that size.
  static Array AdoptArray(Value* first, std::size_t n);
  // The n members from first on, moved into an object of exactly that size (unsorted).
  static Object AdoptObject(Member* first, std::size_t n);
};

}  // namespace veskjson::detail
