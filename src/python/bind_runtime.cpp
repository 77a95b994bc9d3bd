/*
 * Binds runtime services to Python: a logging class with nested level and channel enums and static
 * logging methods, a Config class whose static properties read and change the global
 * configuration, and a module-level set_seed. Config getters read config.snapshot() and setters
 * change it only through config.update with a lambda that edits a Config, so reads and writes go
 * through that single pair of calls. Every member here is registered as a brief call.
 */
#include <cstdint>
#include <string>

#include "python/bindings.h"
#include "python/checked_number.h"
#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/rng.h"

namespace Python {

namespace {

// Class docstring for Config; the defaults it states (0 threads, 1e-6) belong to Config itself and
// are not set here.
constexpr const char* config_doc = R"doc(Orbandile global configuration

All members are static: no instance is needed, read and write them on the class itself.

- compute_max_thread_count: maximum number of CPU threads used by parallel algorithms. By default
  (0), as many cores as possible. Used by CircuitOptimizer, the Clifford & Clifford sampling
  back-end, permanent computation, the Gurvits permanent estimate and the noisy sampling simulator.
- use_single_precision: switches between 32-bit and 64-bit floating point for the algorithms that
  support it (only the Clifford & Clifford back-end for now).
- unitary_check_precision: tolerance of the unitarity test of matrices. Default is the same value
  as in numpy (1e-6).

>>> import orbandile as ob
>>> ob.Config.unitary_check_precision = 1e-4
)doc";

// Docstring for set_seed, which forwards the seed to RNG::seed.
constexpr const char* set_seed_doc =
    "Fix a seed in the random number generator through the whole library.\n"
    "This call is thread safe and parallel computations are deterministic once a seed has been "
    "set.\n"
    "\n"
    ":param seed: The seed value\n";

// The level is a template argument so each Python logging method is its own function pointer
// sharing one body.
template <spdlog::level::level_enum level>
void log_at(const std::string& message, Logging::Channel channel) {
    // The message goes in as the argument of a "{}" pattern, so braces in user text are printed as
    // is rather than read as format fields.
    Logging::log(channel, level, "{}", message);
}

}  // namespace

// Registers the logging class, its two enums and its static methods on the module.
void bind_logging(bound_module& m) {
    // The class is only a namespace for static methods; no constructor is bound.
    bound_class<Logging> logging(m, "logging");
    // Only these six spdlog levels are exposed; spdlog's trace level has no Python name.
    bound_enum<spdlog::level::level_enum>(logging, "level")
        .value("debug", spdlog::level::debug)
        .value("info", spdlog::level::info)
        .value("warn", spdlog::level::warn)
        .value("err", spdlog::level::err)
        .value("critical", spdlog::level::critical)
        .value("off", spdlog::level::off);
    // Channel values users pass to every logging method below.
    bound_enum<Logging::Channel>(logging, "channel")
        .value("general", Logging::general)
        .value("resources", Logging::resources)
        .value("user", Logging::user);

    // Shared default for the channel argument; arg_v's text makes the signature show
    // logging.channel.general instead of the enum's repr.
    const auto general = py::arg_v("channel", Logging::general, "logging.channel.general");
    // All members are static, so Python calls them on logging itself.
    logging
        .def_static(
            "initialize", Runs::briefly,
            [](const std::string& path, spdlog::level::level_enum level) {
                // Python passes path then level, matching the argument names below; empty path is
                // the default.
                Logging::initialize(path, level);
            },
            "This method must be called prior to any use of the class",
            py::arg("log_filepath") = "",
            py::arg_v("initial_level", spdlog::level::info, "logging.level.info"))
        .def_static("enable_file", Runs::briefly, &Logging::enableFile)
        .def_static("disable_file", Runs::briefly, &Logging::disableFile)
        .def_static("enable_console", Runs::briefly, &Logging::enableConsole)
        .def_static("disable_console", Runs::briefly, &Logging::disableConsole)
        .def_static(
            "set_level", Runs::briefly,
            [](spdlog::level::level_enum level, Logging::Channel channel) {
                // Python takes (level, channel) so the channel can default, while
                // Logging::setLevel takes them the other way round.
                Logging::setLevel(channel, level);
            },
            py::arg("level"), general)
        .def_static("debug", Runs::briefly, &log_at<spdlog::level::debug>, py::arg("message"),
                    general)
        .def_static("info", Runs::briefly, &log_at<spdlog::level::info>, py::arg("message"),
                    general)
        .def_static("warn", Runs::briefly, &log_at<spdlog::level::warn>, py::arg("message"),
                    general)
        .def_static("error", Runs::briefly, &log_at<spdlog::level::err>, py::arg("message"),
                    general)
        .def_static("critical", Runs::briefly, &log_at<spdlog::level::critical>, py::arg("message"),
                    general);
}

// Registers Config with three static properties; each getter and setter ignores its py::object
// argument, the class itself.
void bind_config(bound_module& m) {
    // The docstring is given at class creation here, unlike the other classes that assign __doc__
    // afterwards.
    bound_class<Config>(m, "Config", config_doc)
        .def_property_static(
            "compute_max_thread_count", Runs::briefly,
            [](py::object) { return config.snapshot().compute_max_thread_count; },
            // Python's -1 is kept as its 32-bit pattern, read back as 4294967295.
            [](py::object, std::int32_t value) {
                // The edit happens inside update, so it applies to the shared configuration rather
                // than to a copy from snapshot().
                config.update([&](Config& c) {
                    // pybind11 refuses a Python int outside the int32 range with a TypeError
                    // before this lambda runs.
                    c.compute_max_thread_count = static_cast<std::uint32_t>(value);
                });
            })
        .def_property_static(
            "use_single_precision", Runs::briefly,
            [](py::object) { return config.snapshot().use_single_precision; },
            [](py::object, bool value) {
                // Stored as given; which algorithms read it is up to them.
                config.update([&](Config& c) { c.use_single_precision = value; });
            })
        .def_property_static(
            "unitary_check_precision", Runs::briefly,
            [](py::object) { return config.snapshot().unitary_check_precision; },
            [](py::object, double value) {
                // The check runs before update, so a rejected value leaves the stored precision as
                // it was.
                non_negative(value, "Config.unitary_check_precision");
                // Only reached once the value has passed the check.
                config.update([&](Config& c) { c.unitary_check_precision = value; });
            });
}

// Registers set_seed at module level.
void bind_set_seed(bound_module& m) {
    // The argument is uint32, so pybind11 refuses a negative seed or one of 2^32 or more with a
    // TypeError before RNG::seed runs.
    m.def(
        "set_seed", Runs::briefly, [](std::uint32_t seed) { RNG::seed(seed); }, set_seed_doc,
        py::arg("seed"));
}

}  // namespace Python
