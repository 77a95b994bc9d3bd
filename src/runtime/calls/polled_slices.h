#pragma once

#include <cstddef>
#include <type_traits>

#include "runtime/calls/cancel.h"

// The sizes and the slice loop shared by the polled container helpers (polled_copy.h,
// polled_edits.h, polled_reads.h, polled_rehash.h, undoable_rewrite.h).

namespace Calls {

// Items from which a pass over a container polls, and from which a container is freed on the
// release worker: fewer take well under a millisecond.
inline constexpr std::size_t polled_from = std::size_t{1} << 16;

// Items per step of a polled pass: tens of microseconds.
inline constexpr std::size_t slice_items = std::size_t{1} << 14;

// Items per step of a polled copy or fill of plain memory: 8 MB, a few milliseconds.
template <typename T>
inline constexpr std::size_t bulk_slice = (std::size_t{8} << 20) / sizeof(T);

// Runs step(start, end) over [first, last) a slice of at most `slice` items at a time, polling
// before each, in ascending order (from the last slice down when `descending`). A step may return
// true to stop: the result is then the start of its slice, else the end the walk reached (`last`,
// or `first` when descending).
template <bool descending = false, typename Step>
std::size_t polled_slices(std::size_t first, std::size_t last, Step step,
                          std::size_t slice = slice_items) {
    constexpr bool stops = !std::is_void_v<std::invoke_result_t<Step&, std::size_t, std::size_t>>;
    const std::size_t count = last > first ? last - first : 0;
    for (std::size_t done = 0; done < count;) {
        const std::size_t size = count - done < slice ? count - done : slice;
        const std::size_t start = descending ? last - done - size : first + done;
        Poll::now();
        if constexpr (stops) {
            if (step(start, start + size)) return start;
        } else {
            step(start, start + size);
        }
        done += size;
    }
    return descending ? first : last;
}

}  // namespace Calls
