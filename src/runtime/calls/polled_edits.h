#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/polled_slices.h"
#include "runtime/calls/release_worker.h"

// Edits of a vector whose work its caller sizes (the shift of a long tail, a long slice, an append
// that outgrows the vector's room), polled and all or none at the cost of the edit: items are
// shifted in place, or moved into a larger vector when it grows, a slice at a time, and a Ctrl-C
// midway moves back only those moved, putting back the items the edit had taken out. An edit of
// fewer than polled_from items is made at once, as the standard vector makes it.

namespace Calls {

// The room a vector grown or shrunk to `size` items gets: as push_back grows it (doubled) when
// its own does not suffice, exactly `size` when it shrinks.
template <typename T>
std::size_t grown_capacity(std::vector<T> const& v, std::size_t size) {
    if (size <= v.size()) return size;
    if (size <= v.capacity()) return v.capacity();
    return std::max(size, 2 * v.size());
}

// Whether destroying `item` frees memory besides its own bytes: assumed so, unless its type says
// otherwise by an overload beside it.
template <typename T>
bool frees_memory(T const&) {
    return true;
}

// Erases v's items from `size` on, those whose destruction frees memory on the release worker.
// Only the shorter part is moved: the items kept, into a new vector that takes v's place, the old
// one then freed whole (an append undone where the list was empty or short moves next to nothing);
// or else the tail's items that free memory, into a vector of their own, the others destroyed
// where they are.
template <typename T>
void truncate(std::vector<T>& v, std::size_t size) {
    const auto from = v.begin() + static_cast<std::ptrdiff_t>(size);
    const std::size_t tail = v.size() - size;
    if (tail >= ReleaseWorker::large && std::is_nothrow_move_constructible_v<T>) {
        std::vector<T> moved;
        try {
            if (size <= tail) {
                moved.reserve(size);
                moved.insert(moved.end(), std::make_move_iterator(v.begin()),
                             std::make_move_iterator(from));
                v.swap(moved);
                release_if_large(moved);
                return;
            }
            for (auto it = from; it != v.end(); ++it)
                if (frees_memory(*it)) moved.push_back(std::move(*it));
        } catch (std::bad_alloc const&) {  // no room to move the rest: freed here
        }
        release_if_large(moved);
    }
    v.erase(from, v.end());
}

namespace detail {

template <typename T>
typename std::vector<T>::iterator at(std::vector<T>& v, std::size_t i) {
    return v.begin() + static_cast<std::ptrdiff_t>(i);
}

// Moves v's items into a vector of `capacity`, which then takes v's place, the item `*x` (when
// given) put before the one at `position`.
template <typename T>
void move_into_larger(std::vector<T>& v, std::size_t capacity, std::size_t position, T* x) {
    const std::size_t n = v.size();
    std::vector<T> out;
    out.reserve(capacity);
    const auto move_out = [&](std::size_t first, std::size_t last) {
        polled_slices(first, last, [&](std::size_t start, std::size_t end) {
            out.insert(out.end(), std::make_move_iterator(at(v, start)),
                       std::make_move_iterator(at(v, end)));
        });
    };
    try {
        move_out(0, position);
        if (x != nullptr) out.push_back(std::move(*x));
        move_out(position, n);
    } catch (...) {
        const std::size_t moved = out.size(), head = std::min(moved, position);
        // v's first `taken` items are in `out`: when they are the most, v's others follow them
        // there instead, and `out` takes v's place, in the room it has for them.
        const bool holds_x = x != nullptr && moved > position;
        const std::size_t taken = moved - static_cast<std::size_t>(holds_x);
        if ((!holds_x || position == n) && taken > n - taken) {
            if (holds_x) out.pop_back();
            out.insert(out.end(), std::make_move_iterator(at(v, taken)),
                       std::make_move_iterator(v.end()));
            v.swap(out);
            release_if_large(out);
            throw;
        }
        std::move(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head), v.begin());
        if (moved > position + 1)
            std::move(out.begin() + static_cast<std::ptrdiff_t>(position + 1), out.end(),
                      at(v, position));
        release_if_large(out);
        throw;
    }
    replace(v, std::move(out));
}

// The positions of a slice in ascending order: first, first + stride, ...
struct Ascending {
    std::size_t first, stride;
};

inline Ascending ascending(std::ptrdiff_t start, std::ptrdiff_t step, std::size_t count) {
    if (step > 0) return {static_cast<std::size_t>(start), static_cast<std::size_t>(step)};
    return {static_cast<std::size_t>(start + static_cast<std::ptrdiff_t>(count - 1) * step),
            static_cast<std::size_t>(-step)};
}

}  // namespace detail

// v.reserve(capacity).
template <typename T>
void polled_reserve(std::vector<T>& v, std::size_t capacity) {
    if (capacity <= v.capacity()) return;
    if (v.size() < polled_from) return v.reserve(capacity);
    detail::move_into_larger<T>(v, capacity, v.size(), nullptr);
}

// v.insert(v.begin() + at, x), at <= v.size().
template <typename T>
void polled_insert(std::vector<T>& v, std::size_t at, T x) {
    const std::size_t n = v.size();
    if (n == v.capacity()) {
        if (n < polled_from) return void(v.insert(detail::at(v, at), std::move(x)));
        return detail::move_into_larger(v, grown_capacity(v, n + 1), at, &x);
    }
    if (n - at < polled_from) return void(v.insert(detail::at(v, at), std::move(x)));
    // The last item moves into the room, then the others after `at` one place up, from the end.
    v.push_back(std::move(v.back()));
    std::size_t shifted = n - 1;
    try {
        polled_slices<true>(at, n - 1, [&](std::size_t start, std::size_t end) {
            std::move_backward(detail::at(v, start), detail::at(v, end), detail::at(v, end + 1));
            shifted = start;
        });
    } catch (...) {
        std::move(detail::at(v, shifted + 1), detail::at(v, n), detail::at(v, shifted));
        v[n - 1] = std::move(v[n]);
        v.pop_back();
        throw;
    }
    v[at] = std::move(x);
}

template <typename T>
void polled_push_back(std::vector<T>& v, T x) {
    polled_insert(v, v.size(), std::move(x));
}

// Erases the `count` items at start, start + step, ... (a slice of v: step is not 0, and may be
// negative). The erased items are moved aside, the others moved down past them; a Ctrl-C moves
// them back, from the last one moved.
template <typename T>
void polled_erase_slice(std::vector<T>& v, std::ptrdiff_t start, std::ptrdiff_t step,
                        std::size_t count) {
    if (count == 0) return;
    const auto [first, stride] = detail::ascending(start, step, count);
    const std::size_t n = v.size();
    // The next item to move, where it goes, and the items erased so far.
    std::size_t i = first, kept = first, erased = 0;
    const auto is_erased = [&, first = first, stride = stride](std::size_t k) {
        return erased < count && k == first + erased * stride;
    };
    if (n - first < polled_from) {
        for (; i < n; ++i)
            if (is_erased(i))
                ++erased;
            else
                v[kept++] = std::move(v[i]);
        return v.erase(detail::at(v, kept), v.end()), void();
    }
    std::vector<T> aside;
    aside.reserve(count);
    try {
        Poll poll(static_cast<std::uint32_t>(slice_items));
        while (i < n) {
            if (is_erased(i)) {
                poll();
                aside.push_back(std::move(v[i++]));
                ++erased;
                continue;
            }
            const std::size_t end =
                std::min(erased < count ? first + erased * stride : n, i + slice_items);
            poll(end - i);
            std::move(detail::at(v, i), detail::at(v, end), detail::at(v, kept));
            kept += end - i;
            i = end;
        }
    } catch (...) {
        while (i > first) {
            const std::size_t last_erased = first + (erased - 1) * stride;
            if (i - 1 == last_erased) {
                v[--i] = std::move(aside[--erased]);
                continue;
            }
            // The items after the last erased one, moved down by `erased` places.
            const std::size_t moved = i - (last_erased + 1);
            std::move_backward(detail::at(v, kept - moved), detail::at(v, kept), detail::at(v, i));
            kept -= moved;
            i -= moved;
        }
        throw;
    }
    v.erase(detail::at(v, kept), v.end());
    // Now the items the slice held.
    release_if_large(aside);
}

// v.erase(v.begin() + at), at < v.size().
template <typename T>
void polled_erase(std::vector<T>& v, std::size_t at) {
    polled_erase_slice(v, static_cast<std::ptrdiff_t>(at), 1, 1);
}

// v[start + i * step] = values[i] for every i below values.size() (a slice of v of that length:
// step is not 0, and may be negative). `values` may be v itself. Each item the slice held is
// moved aside as its new one is copied in; a Ctrl-C moves those back.
template <typename T>
void polled_assign_slice(std::vector<T>& v, std::ptrdiff_t start, std::ptrdiff_t step,
                         std::vector<T> const& values) {
    const std::size_t count = values.size();
    const auto slot = [&](std::size_t i) -> T& {
        return v[static_cast<std::size_t>(start + static_cast<std::ptrdiff_t>(i) * step)];
    };
    if (&values == &v) {
        // Read from a copy when the slice is taken from the vector it is written to.
        const std::vector<T> copy = polled_copy(values);
        polled_assign_slice(v, start, step, copy);
        return;
    }
    if (count < polled_from) {
        for (std::size_t i = 0; i < count; ++i) slot(i) = values[i];
        return;
    }
    std::vector<T> aside;
    aside.reserve(count);
    try {
        polled_slices(0, count, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                aside.push_back(std::move(slot(i)));
                slot(i) = values[i];
            }
        });
    } catch (...) {
        for (std::size_t i = 0; i < aside.size(); ++i) slot(i) = std::move(aside[i]);
        throw;
    }
    release_if_large(aside);
}

// v.insert(v.end(), source.begin(), source.end()); `source` may be v itself. A long append is
// made in place, its items erased again when a Ctrl-C ends it.
template <typename T>
void polled_append(std::vector<T>& v, std::vector<T> const& source) {
    const std::size_t n = v.size(), m = source.size();
    polled_reserve(v, grown_capacity(v, n + m));
    const auto append = [&](std::size_t first, std::size_t last) {
        if (&source == &v) {
            // By position: the room is there, so an item is read before anything moves.
            for (std::size_t i = first; i < last; ++i) v.push_back(source[i]);
        } else {
            v.insert(v.end(), source.begin() + static_cast<std::ptrdiff_t>(first),
                     source.begin() + static_cast<std::ptrdiff_t>(last));
        }
    };
    if (m < polled_from) return append(0, m);
    try {
        polled_slices(0, m, append);
    } catch (...) {
        truncate(v, n);
        throw;
    }
}

}  // namespace Calls
