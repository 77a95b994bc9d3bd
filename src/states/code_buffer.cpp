/*
 * Out-of-line parts of the photon-code buffer: the size check, heap allocation for owned codes,
 * borrowing of external bytes, and turning a borrowed code into an owned copy.
 */
#include "states/code_buffer.h"

#include <stdexcept>

#include <fmt/format.h>

using Buffer = CodeBuffer_t<unsigned char, true>;

void Buffer::check_size(std::size_t size) {
    if (size > max_size)
        throw std::runtime_error(fmt::format("Fock state code is capped to {} photons", max_size));
}

void Buffer::allocate(std::size_t size) {
    check_size(size);
    set_heap(new unsigned char[size]);
    word_ = static_cast<std::uint32_t>(size) | owned_flag;
}

Buffer Buffer::borrow(const unsigned char* bytes, std::size_t size) {
    if (size <= inline_capacity) return Buffer(bytes, size);
    check_size(size);
    Buffer code;
    code.set_heap(const_cast<unsigned char*>(bytes));  // never written through: see mutable_data
    // Without owned_flag set, release leaves these bytes alone.
    code.word_ = static_cast<std::uint32_t>(size);
    return code;
}

void Buffer::own_borrowed() {
    *this = Buffer(heap(), size());
}
