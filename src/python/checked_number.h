#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

namespace Python {

namespace py = pybind11;

// A tolerance, threshold or time: NaN compares false with everything and would switch the
// setting's test off, an infinity or a negative value means nothing.
inline double non_negative(double value, const char* what) {
    if (std::isfinite(value) && value >= 0) return value;
    throw py::value_error(fmt::format("{} must be a finite number at least 0, not {}", what,
                                      py::repr(py::float_(value)).cast<std::string>()));
}

// A bound that may lie below every value it is compared with (so that it is never reached), but
// not NaN, which would pass or fail every comparison alike, nor an infinity.
inline double finite(double value, const char* what) {
    if (std::isfinite(value)) return value;
    throw py::value_error(fmt::format("{} must be a finite number, not {}", what,
                                      py::repr(py::float_(value)).cast<std::string>()));
}

}  // namespace Python
