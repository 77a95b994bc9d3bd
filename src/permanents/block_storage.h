#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace Permanents {

// Storage of whole blocks starts on a cache line, so that no vector load straddles two lines.
template <typename R>
struct BlockAllocator {
    using value_type = R;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    // Aligned by hand, the block it came from kept just before: the C library's aligned path
    // splits off and frees a remainder at each call, which costs a small permanent more than its
    // walk.
    R* allocate(std::size_t n) {
        if (n > (std::numeric_limits<std::size_t>::max() - 64) / sizeof(R))
            throw std::bad_array_new_length();
        void* const block = ::operator new(n * sizeof(R) + 64);
        // At least 16 bytes past the block's start, which the allocator aligns on 16.
        const auto start = (reinterpret_cast<std::uintptr_t>(block) + 64) & ~std::uintptr_t{63};
        reinterpret_cast<void**>(start)[-1] = block;
        return reinterpret_cast<R*>(start);
    }
    void deallocate(R* p, std::size_t) { ::operator delete(reinterpret_cast<void**>(p)[-1]); }
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const {
        return true;
    }
};

template <typename R>
using BlockVector = std::vector<R, BlockAllocator<R>>;

// Lanes of one 64-byte block.
template <typename R>
constexpr std::size_t lanes = 64 / sizeof(R);

template <typename R>
std::size_t padded_size(std::size_t rows) {
    return (rows + lanes<R> - 1) / lanes<R> * lanes<R>;
}

// Whole blocks of values, held in the object up to `Inline` of them and on the heap beyond, so
// that the sizes a walk keeps in registers cost no allocation.
template <typename R, std::size_t Inline>
class InlineBlocks {
  public:
    InlineBlocks() = default;
    InlineBlocks(const InlineBlocks& other) : heap_(other.heap_), size_(other.size_) {
        if (size_ <= Inline) std::copy_n(other.inline_, size_, inline_);
    }
    InlineBlocks& operator=(const InlineBlocks&) = delete;

    void assign(std::size_t size, R value) {
        size_ = size;
        if (size > Inline)
            heap_.assign(size, value);
        else
            std::fill_n(inline_, size, value);
    }
    R* data() { return size_ > Inline ? heap_.data() : inline_; }
    const R* data() const { return size_ > Inline ? heap_.data() : inline_; }
    R& operator[](std::size_t i) { return data()[i]; }

  private:
    alignas(64) R inline_[Inline];
    BlockVector<R> heap_;
    std::size_t size_ = 0;
};

}  // namespace Permanents
