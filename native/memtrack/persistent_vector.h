// A vector whose copies share storage: it is held as fixed-size chunks behind shared pointers, so
// copying shares every chunk and a write copies only the chunk it touches. The tracker snapshots
// its per-call-stack totals at every new peak; this keeps each snapshot proportional to what
// changed since the last one rather than to the number of call stacks.
//
// Not thread-safe: copies may live on other threads only while nobody writes to any of them.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/panic.h"

namespace kestrivan {

template <class T, size_t ChunkSize = 64>
class PersistentVector {
  static_assert(ChunkSize > 0);
  using Chunk = std::array<T, ChunkSize>;

 public:
  static constexpr size_t kChunkSize = ChunkSize;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*owner_->chunks_[index_ / ChunkSize])[index_ % ChunkSize]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class PersistentVector;
    const_iterator(const PersistentVector* owner, size_t index) : owner_(owner), index_(index) {}
    const PersistentVector* owner_ = nullptr;
    size_t index_ = 0;
  };

  PersistentVector() = default;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  const T& operator[](size_t index) const {
    check_index(index);
    return (*chunks_[index / ChunkSize])[index % ChunkSize];
  }

  // Mutable access to one element; copies its chunk first if another vector shares it.
  T& at_mut(size_t index) {
    check_index(index);
    return own_chunk(index / ChunkSize)[index % ChunkSize];
  }

  void set(size_t index, T value) { at_mut(index) = std::move(value); }

  void push_back(T value) {
    if (size_ % ChunkSize == 0) chunks_.push_back(std::make_shared<Chunk>());
    own_chunk(size_ / ChunkSize)[size_ % ChunkSize] = std::move(value);
    ++size_;
  }

  // Every element becomes T{}; the length stays. Chunks are replaced, never written, so copies
  // taken before keep their values.
  void fill_default() {
    for (auto& chunk : chunks_) chunk = std::make_shared<Chunk>();
  }

  void clear() noexcept {
    chunks_.clear();
    size_ = 0;
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  size_t chunk_count() const noexcept { return chunks_.size(); }
  // Whether chunk i of both vectors is the same storage.
  bool shares_chunk_with(const PersistentVector& other, size_t chunk) const noexcept {
    return chunk < chunks_.size() && chunk < other.chunks_.size() && chunks_[chunk] == other.chunks_[chunk];
  }

 private:
  void check_index(size_t index) const {
    if (index >= size_) [[unlikely]]
      panic(fmt::format("index out of bounds: the len is {} but the index is {}", size_, index));
  }

  Chunk& own_chunk(size_t chunk) {
    auto& slot = chunks_[chunk];
    if (slot.use_count() > 1) slot = std::make_shared<Chunk>(*slot);
    return *slot;
  }

  // Slots past size_ in the last chunk hold T{}.
  std::vector<std::shared_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace kestrivan
