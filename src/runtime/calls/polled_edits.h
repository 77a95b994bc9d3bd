#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"
#include "runtime/memory_limit.h"

// Edits of a vector whose work its caller sizes (the shift of a long tail, a long slice, an append
// that outgrows the vector's room), polled and all or none: a Ctrl-C midway leaves the vector as it
// was. A large shift or growth is built aside, a slice at a time, and takes the vector's place in
// one step, the old items freed on the release worker; a long slice assignment, or a long append
// into the vector's room, is made in place and undone by a Ctrl-C, which costs what was done. A
// small edit, or one without memory for a second copy, is made in place as the standard vector
// makes it.

namespace detail {

// Items an edit moves or copies from which it is built aside: fewer take well under a millisecond.
inline constexpr std::size_t polled_edit_from = std::size_t{1} << 16;

// Fills a vector built aside, polled.
template <typename T>
class Rebuilt {
  public:
    explicit Rebuilt(std::vector<T>& out) : out_(out) {}

    // Appends source[first, last).
    void copy(std::vector<T> const& source, std::size_t first, std::size_t last) {
        constexpr std::size_t slice = std::size_t{1} << 14;
        while (first < last) {
            const std::size_t end = std::min(last, first + slice);
            poll_(end - first);
            out_.insert(out_.end(), source.begin() + static_cast<std::ptrdiff_t>(first),
                        source.begin() + static_cast<std::ptrdiff_t>(end));
            first = end;
        }
    }
    void push(T const& x) {
        poll_();
        out_.push_back(x);
    }

  private:
    std::vector<T>& out_;
    Calls::Poll poll_;
};

// Makes the edit `build` describes on a vector of `capacity` built aside when it has `work` items
// to move or copy, else `in_place()`.
template <typename T, typename Build, typename InPlace>
void edit(std::vector<T>& v, std::size_t work, std::size_t capacity, Build build,
          InPlace in_place) {
    if (work < polled_edit_from || static_cast<double>(capacity) * sizeof(T) >
                                       static_cast<double>(MemoryLimit::usable_bytes()))
        return in_place();
    std::vector<T> out;
    try {
        out.reserve(capacity);
    } catch (std::bad_alloc const&) {
        return in_place();
    }
    {
        const Calls::ReleaseOnInterrupt release(out);
        Rebuilt<T> rebuilt(out);
        build(rebuilt);
    }
    Calls::replace(v, std::move(out));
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

// The room a vector grown or shrunk to `size` items gets: as push_back grows it (doubled) when
// its own does not suffice, exactly `size` when it shrinks.
template <typename T>
std::size_t grown_capacity(std::vector<T> const& v, std::size_t size) {
    if (size <= v.size()) return size;
    if (size <= v.capacity()) return v.capacity();
    return std::max(size, 2 * v.size());
}

// v.reserve(capacity).
template <typename T>
void polled_reserve(std::vector<T>& v, std::size_t capacity) {
    if (capacity <= v.capacity()) return;
    detail::edit(
        v, v.size(), capacity, [&](auto& out) { out.copy(v, 0, v.size()); },
        [&] { v.reserve(capacity); });
}

template <typename T>
void polled_push_back(std::vector<T>& v, T x) {
    if (v.size() == v.capacity()) polled_reserve(v, grown_capacity(v, v.size() + 1));
    v.push_back(std::move(x));
}

// v.insert(v.begin() + at, x), at <= v.size().
template <typename T>
void polled_insert(std::vector<T>& v, std::size_t at, T x) {
    const std::size_t n = v.size();
    const std::size_t work = n - at + (n == v.capacity() ? n : 0);
    detail::edit(
        v, work, grown_capacity(v, n + 1),
        [&](auto& out) {
            out.copy(v, 0, at);
            out.push(x);
            out.copy(v, at, n);
        },
        [&] { v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::move(x)); });
}

// v.erase(v.begin() + at), at < v.size().
template <typename T>
void polled_erase(std::vector<T>& v, std::size_t at) {
    const std::size_t n = v.size();
    detail::edit(
        v, n - at - 1, n - 1,
        [&](auto& out) {
            out.copy(v, 0, at);
            out.copy(v, at + 1, n);
        },
        [&] { v.erase(v.begin() + static_cast<std::ptrdiff_t>(at)); });
}

// Erases the `count` items at start, start + step, ... (a slice of v: step is not 0, and may be
// negative).
template <typename T>
void polled_erase_slice(std::vector<T>& v, std::ptrdiff_t start, std::ptrdiff_t step,
                        std::size_t count) {
    if (count == 0) return;
    const auto [first, stride] = detail::ascending(start, step, count);
    const std::size_t n = v.size();
    detail::edit(
        v, n - first, n - count,
        [&, first = first, stride = stride](auto& out) {
            out.copy(v, 0, first);
            for (std::size_t k = 0, at = first; k < count; ++k, at += stride)
                out.copy(v, at + 1, k + 1 < count ? at + stride : n);
        },
        [&, first = first, stride = stride] {
            // One pass, each kept item moved once.
            std::size_t kept = first, erased = 0, next = first;
            for (std::size_t i = first; i < n; ++i) {
                if (erased < count && i == next) {
                    ++erased;
                    next += stride;
                } else {
                    v[kept++] = std::move(v[i]);
                }
            }
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
        });
}

// v[start + i * step] = values[i] for every i below values.size() (a slice of v of that length:
// step is not 0, and may be negative). `values` may be v itself. A long slice over most of the
// vector is built aside with it; a shorter one copies the new items aside, then swaps them in, a
// Ctrl-C among the swaps swapping back those made, so that its work grows with the slice.
template <typename T>
void polled_assign_slice(std::vector<T>& v, std::ptrdiff_t start, std::ptrdiff_t step,
                         std::vector<T> const& values) {
    const std::size_t count = values.size(), n = v.size();
    const auto at = [&](std::size_t i) -> T& {
        return v[static_cast<std::size_t>(start + static_cast<std::ptrdiff_t>(i) * step)];
    };
    const auto in_place = [&] {
        // Read from a copy when the slice is taken from the vector it is written to.
        std::vector<T> copy;
        if (&values == &v) copy = values;
        std::vector<T> const& from = &values == &v ? copy : values;
        for (std::size_t i = 0; i < count; ++i) at(i) = from[i];
    };
    if (count < detail::polled_edit_from) return in_place();
    if (2 * count >= n) {
        const auto [first, stride] = detail::ascending(start, step, count);
        const bool reversed = step < 0;
        return detail::edit(
            v, count, n,
            [&, first = first, stride = stride](auto& out) {
                out.copy(v, 0, first);
                if (stride == 1 && !reversed) {
                    out.copy(values, 0, count);
                    out.copy(v, first + count, n);
                    return;
                }
                for (std::size_t k = 0, i = first; k < count; ++k, i += stride) {
                    out.push(values[reversed ? count - 1 - k : k]);
                    out.copy(v, i + 1, k + 1 < count ? i + stride : n);
                }
            },
            in_place);
    }
    std::vector<T> staged;
    try {
        staged.reserve(count);
    } catch (std::bad_alloc const&) {
        return in_place();
    }
    const Calls::ReleaseOnInterrupt release(staged);
    detail::Rebuilt<T>(staged).copy(values, 0, count);
    std::size_t done = 0;
    try {
        Calls::Poll poll;
        for (; done < count; ++done) {
            poll();
            std::swap(at(done), staged[done]);
        }
    } catch (...) {
        while (done > 0) {
            --done;
            std::swap(at(done), staged[done]);
        }
        throw;
    }
    // Now the items the slice held.
    Calls::release_if_large(staged);
}

// v.insert(v.end(), source.begin(), source.end()); `source` may be v itself. A long append into
// the vector's room is made in place, its items erased again when a Ctrl-C ends it.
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
    if (m < detail::polled_edit_from) return append(0, m);
    try {
        constexpr std::size_t slice = std::size_t{1} << 14;
        Calls::Poll poll;
        for (std::size_t first = 0; first < m; first += slice) {
            const std::size_t last = std::min(m, first + slice);
            poll(last - first);
            append(first, last);
        }
    } catch (...) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
        throw;
    }
}
