import os
import platform
import re
import sys

import numpy as np
import pytest

import orbandile as ob
from circuit_bytes import beam_splitter, circuit
from interrupt import run_and_interrupt, then_sigint_reaches_python
from long_calls import sanitized


def test_module_attributes():
    assert ob.__doc__ == "Optimized C++ classes and functions"
    assert ob.__version__ == "1.4.2"


def test_reimport_returns_cached_module():
    del sys.modules["orbandile"]
    import orbandile as again
    assert again is ob
    sys.modules["orbandile"] = ob


def test_config_defaults(run_python):
    result = run_python("""
        import orbandile as ob
        print(ob.Config.use_single_precision, ob.Config.compute_max_thread_count, ob.Config.unitary_check_precision)
    """)
    assert result.stdout.split() == ["False", "0", "1e-06"]


@pytest.mark.parametrize("value, expected", [(4, 4), (-1, 4294967295), (0, 0), (2**31 - 1, 2**31 - 1)])
def test_config_thread_count(restore_config, value, expected):
    ob.Config.compute_max_thread_count = value
    assert ob.Config.compute_max_thread_count == expected


@pytest.mark.parametrize("value", [2.0, 2**31, 4294967296, -2**31 - 1, "3", None])
def test_config_thread_count_refuses(restore_config, value):
    with pytest.raises(TypeError):
        ob.Config.compute_max_thread_count = value


def test_config_precision_and_single_precision(restore_config):
    ob.Config.use_single_precision = 1
    assert ob.Config.use_single_precision is True
    ob.Config.use_single_precision = None
    assert ob.Config.use_single_precision is False
    ob.Config.unitary_check_precision = 1e-4
    assert ob.Config.unitary_check_precision == 1e-4
    ob.Config.unitary_check_precision = 3
    assert ob.Config.unitary_check_precision == 3.0
    assert ob.Config.__doc__.startswith("Orbandile global configuration")


@pytest.mark.parametrize("cls", [ob.Config, ob.logging])
def test_runtime_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_logging_enumerations():
    assert int(ob.logging.level.off) == 6
    assert [int(getattr(ob.logging.level, n)) for n in ("debug", "info", "warn", "err", "critical")] == [1, 2, 3, 4, 5]
    assert ob.logging.channel(2) == ob.logging.channel.user
    assert not hasattr(ob.logging, "debug_level")
    assert ob.logging.level.info != ob.logging.channel.resources
    with pytest.raises(TypeError):
        ob.logging.set_level(None)


def test_set_seed_reproduces_and_refuses_out_of_range():
    ob.set_seed(42)
    ob.set_seed(0)
    ob.set_seed(4294967295)
    for bad in (-1, 4294967296, 1.5):
        with pytest.raises(TypeError):
            ob.set_seed(bad)


def test_logging_console_forms(run_python):
    result = run_python("""
        import orbandile as ob
        ob.logging.info("before initialize")
        ob.logging.initialize()
        ob.logging.info("console still off")
        ob.logging.enable_console()
        ob.logging.info("a {} b {0}")
        ob.logging.warn("to user", ob.logging.channel.user)
        ob.logging.set_level(ob.logging.level.err)
        ob.logging.info("general now at err")
        ob.logging.info("resources still at info", ob.logging.channel.resources)
        ob.logging.initialize("other.log", ob.logging.level.debug)
        ob.logging.disable_console()
        ob.logging.critical("console off again")
    """, env={k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[info] a {} b {0}",
        "[warning] to user",
        "[info] resources still at info",
        "[error] initialize was already called before, ignoring this call",
    ]


def test_logging_initial_level_and_environment(run_python):
    code = """
        import orbandile as ob
        ob.logging.initialize("", ob.logging.level.debug)
        ob.logging.enable_console()
        ob.logging.debug("general debug")
        ob.logging.debug("user debug", ob.logging.channel.user)
    """
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    assert run_python(code, env).stdout.splitlines() == ["[debug] general debug", "[debug] user debug"]
    env["SPDLOG_LEVEL"] = "User=warn"
    assert run_python(code, env).stdout.splitlines() == ["[debug] general debug"]


def test_logging_file(run_python, tmp_path):
    path = tmp_path / "orbandile.log"
    result = run_python(f"""
        import orbandile as ob
        ob.logging.initialize({str(path)!r})
        ob.logging.info("not yet")
        ob.logging.enable_file()
        ob.logging.info("general line")
        ob.logging.warn("user line", ob.logging.channel.user)
    """)
    assert result.returncode == 0, result.stderr
    lines = path.read_text().splitlines()
    assert [line[25:] for line in lines] == [" [I] general line", "U[W] user line"]


def test_logging_unopenable_file_raises_then_recovers(run_python, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    result = run_python(f"""
        import orbandile as ob
        try:
            ob.logging.initialize({str(blocker / "x.log")!r})
        except RuntimeError:
            print("raised")
        ob.logging.initialize()
        ob.logging.enable_console()
        ob.logging.info("works")
    """)
    assert result.stdout.splitlines() == ["raised", "[info] works"]


def test_sigint_after_import_still_interrupts_python(run_python):
    result = run_python(then_sigint_reaches_python("""
        import orbandile
    """))
    assert result.stdout.strip() == "python interrupted"


# Whether glibc's fast bins hold small blocks freed after the import: more than a thread's cache
# of one size is freed, and mallinfo2 counts what waits in the fast bins.
FAST_BINS_PROBE = """
import ctypes, os
{before}
import orbandile
libc = ctypes.CDLL(None)
class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]
libc.mallinfo2.restype = Mallinfo2
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
blocks = [libc.malloc(24) for _ in range(1000)]
for block in blocks:
    libc.free(block)
print(libc.mallinfo2().fsmblks > 0)
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or sanitized(), reason="glibc's own allocator only")
@pytest.mark.parametrize("started_with, set_before_import, fast_bins", [
    (None, None, False),
    ("glibc.malloc.mxfast=128", None, True),
    ("glibc.malloc.tcache_count=7", None, False),
    # glibc read its tunables when the process started: a later value chose nothing.
    (None, "glibc.malloc.mxfast=128", False),
])
def test_the_module_turns_fast_bins_off_unless_the_process_started_with_its_own_choice(
        run_python, started_with, set_before_import, fast_bins):
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    if started_with is not None:
        env["GLIBC_TUNABLES"] = started_with
    before = "" if set_before_import is None else f"os.environ['GLIBC_TUNABLES'] = {set_before_import!r}"
    result = run_python(FAST_BINS_PROBE.format(before=before), env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(fast_bins)]


def test_logging_refuses_values_outside_the_enumerations(run_python):
    # Before and after initialize: each refusal is a ValueError, never a crash or a stray read.
    result = run_python("""
        import orbandile as ob
        L = ob.logging
        calls = [
            lambda: L.info("x", L.channel(1000000)),
            lambda: L.warn("x", L.channel(3)),
            lambda: L.debug("x", L.channel(2**32 - 1)),
            lambda: L.set_level(L.level.info, L.channel(3)),
            lambda: L.set_level(L.level(7)),
            lambda: L.set_level(L.level(-1), L.channel.user),
        ]
        def run_all():
            for call in calls:
                try:
                    call()
                    print("accepted")
                except ValueError as e:
                    print("ValueError", e)
        run_all()
        try:
            L.initialize("", L.level(100))
        except ValueError as e:
            print("ValueError", e)
        L.initialize()
        L.enable_console()
        run_all()
        L.info("still works", L.channel.user)
    """, env={k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"})
    assert result.returncode == 0, result.stderr
    channels = "the channels are 0 (general), 1 (resources) and 2 (user)"
    levels = "the levels run from 0 (trace) to 6 (off)"
    refusals = [f"ValueError invalid logging channel 1000000: {channels}",
                f"ValueError invalid logging channel 3: {channels}",
                f"ValueError invalid logging channel 4294967295: {channels}",
                f"ValueError invalid logging channel 3: {channels}",
                f"ValueError invalid logging level 7: {levels}",
                f"ValueError invalid logging level -1: {levels}"]
    assert result.stdout.splitlines() == [
        *refusals, f"ValueError invalid logging level 100: {levels}", *refusals, "[info] still works"]


# An instance of each class of the module, and of the iterator types its methods return. A class
# missing here (one without a constructor, or a new one) is pickled as a bare cls.__new__(cls).
PICKLE_SUBJECTS = {
    "Annotation": "ob.Annotation('a:1')",
    "ParsedBasicState": "ob.ParsedBasicState('|1,0>')",
    "AnnotatedFockState": "ob.AnnotatedFockState('|{a:1},0>')",
    "ModeIterator": "iter(ob.FockState([1, 0]))",
    "FockState": "ob.FockState([1])",
    "NoisyFockState": "ob.NoisyFockState('|{0},1>')",
    "StateVector": "ob.StateVector(ob.FockState([1]))",
    "FSMask": "ob.FSMask(2, 1, ['  '])",
    "FSArray": "ob.FSArray(2, 1)",
    "FSMap": "ob.FSMap(ob.FSArray(2, 1), ob.FSArray(2, 0), True)",
    "SLOS_V2": "ob.SLOS_V2()",
    "SLOS_V3": "ob.SLOS_V3()",
    "SLOS": "ob.SLOS()",
    "BSCount": "ob.BSCount({ob.FockState([1]): 2})",
    "KeysView": "ob.BSCount({ob.FockState([1]): 2}).keys()",
    "ValuesView": "ob.BSCount({ob.FockState([1]): 2}).values()",
    "ItemsView": "ob.BSCount({ob.FockState([1]): 2}).items()",
    "BSSamples": "ob.BSSamples()",
    "FSDistribution": "ob.FSDistribution(ob.FockState([1]))",
    "FSFunction": "ob.FSFunction()",
    "SVDistribution": "ob.SVDistribution()",
    "iter(Annotation)": "iter(ob.Annotation('a:1'))",
    "iter(StateVector)": "iter(ob.StateVector(ob.FockState([1])))",
    "iter(FSArray)": "iter(ob.FSArray(2, 1))",
    "iter(BSCount)": "iter(ob.BSCount())",
    "iter(BSSamples)": "iter(ob.BSSamples())",
    "iter(FSDistribution)": "iter(ob.FSDistribution(ob.FockState([1])))",
}
PICKLED_ENUMERATIONS = {"logging.level": "ob.logging.level.warn", "logging.channel": "ob.logging.channel.user"}


def module_classes(namespace=ob, prefix=""):
    for name, value in vars(namespace).items():
        if isinstance(value, type) and value.__module__ == "orbandile":
            yield prefix + name
            yield from module_classes(value, f"{prefix}{name}.")


def pickle_subjects():
    subjects = {name: PICKLE_SUBJECTS.get(name, f"ob.{name}.__new__(ob.{name})")
                for name in module_classes() if name not in PICKLED_ENUMERATIONS}
    return {**subjects, **{name: code for name, code in PICKLE_SUBJECTS.items() if "(" in name}}


@pytest.mark.parametrize("name", sorted(pickle_subjects()))
def test_no_instance_pickles_at_any_protocol(run_python, name):
    # Protocols 0 and 1 reduce through a path that can abort the interpreter: only a subprocess
    # lets that fail the test.
    result = run_python(f"""
        import pickle
        import orbandile as ob
        x = {pickle_subjects()[name]}
        print(type(x).__name__)
        for protocol in range(6):
            try:
                pickle.dumps(x, protocol)
                print(protocol, "pickled")
            except TypeError as e:
                print(protocol, e)
    """)
    assert result.returncode == 0, result.stderr
    type_name, *lines = result.stdout.splitlines()
    qualified = "iterator" if type_name == "iterator" else f"orbandile.{name}"
    message = f"cannot pickle '{qualified}' object"
    assert lines == [f"{protocol} {message}" for protocol in range(6)]


@pytest.mark.parametrize("name", sorted(pickle_subjects()))
def test_direct_reduce_calls_refuse_like_pickle(run_python, name):
    # object.__reduce__ reduces at protocol 0, the path that can abort the interpreter.
    result = run_python(f"""
        import orbandile as ob
        x = {pickle_subjects()[name]}
        print(type(x).__name__)
        for reduce in [x.__reduce__] + [lambda p=p: x.__reduce_ex__(p) for p in range(6)]:
            try:
                reduce()
                print("reduced")
            except TypeError as e:
                print(e)
    """)
    assert result.returncode == 0, result.stderr
    type_name, *lines = result.stdout.splitlines()
    qualified = "iterator" if type_name == "iterator" else f"orbandile.{name}"
    assert lines == [f"cannot pickle '{qualified}' object"] * 7


@pytest.mark.parametrize("name", sorted(PICKLED_ENUMERATIONS))
def test_enumerations_pickle_at_every_protocol(run_python, name):
    assert name in set(module_classes())
    result = run_python(f"""
        import copy, pickle
        import orbandile as ob
        for x in ({PICKLED_ENUMERATIONS[name]}, ob.{name}(7)):
            for protocol in range(6):
                y = pickle.loads(pickle.dumps(x, protocol))
                print(type(y) is type(x) and y == x and int(y) == int(x))
            print(copy.copy(x) == x, copy.deepcopy(x) == x)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"] * 16


def test_sigint_reaches_python_after_overlapping_long_calls(run_python):
    # Thread 2 starts while thread 1 runs and ends last: the interpreter's handler must come back.
    result = run_python(then_sigint_reaches_python("""
        import threading, time
        import numpy as np
        import orbandile as ob
        ends = {}
        first_started = threading.Event()
        def run(name, n, after):
            if after is not None:
                after.wait()
                time.sleep(0.05)
            ends[name, "start"] = time.monotonic()
            if after is None:
                first_started.set()
            ob.sub_permanents_fl(np.full((n + 1, n), 0.5))
            ends[name, "end"] = time.monotonic()
        # The second call starts once the first is under way, and has three times its work.
        threads = [threading.Thread(target=run, args=("first", 26, None)),
                   threading.Thread(target=run, args=("second", 27, first_started))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("overlapped", ends["second", "start"] < ends["first", "end"] < ends["second", "end"])
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["overlapped True", "python interrupted"]


# Enumerations and estimates that could run for hours; each must stop at Ctrl-C within a moment.
LONG_CALLS = {
    "partition": "ob.FockState([40]).partition([4] * 10)",
    "FSArray": "ob.FSArray(40, 12, ob.FSMask(40, 12, ['*' * 40]))",
    "estimate_permanent_cx": "ob.estimate_permanent_cx(np.ones((20, 20), dtype=complex), 2**31)",
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_sigint_interrupts_long_calls(name):
    code = then_sigint_reaches_python(f"""
        import numpy as np, orbandile as ob
        print("ready", flush=True)
        try:
            {LONG_CALLS[name]}
            print("finished", flush=True)
        except KeyboardInterrupt as e:
            print("interrupted:", e, flush=True)
        # The flag the interruption left set stops neither native code that no scope covers (a
        # masked SLOS walks 12376 states) nor the next long call, which clears it.
        slos = ob.SLOS()
        slos.set_unitary(np.eye(12, dtype=complex))
        slos.set_input_state(ob.FockState([1] * 6 + [0] * 6))
        slos.set_mask(ob.FSMask(12, 6, ["*" * 12]))
        print(len(slos.all_probabilities()), flush=True)
        print(len(ob.FockState([2, 2]).partition([2, 2])),
              ob.FSArray(12, 6, ob.FSMask(12, 6, ["*" * 12])).count(),
              ob.estimate_permanent_fl(np.eye(3), 10000), flush=True)
    """)
    assert run_and_interrupt(code) == ["interrupted: Process interrupted by user.", "12376",
                                       "3 12376 (1.0, 0.0)", "python interrupted"]


def test_instances_made_by_new_alone_refuse_use(run_python):
    # cls.__new__(cls) skips __init__: the instance has no value to read, for the classes and for
    # the iterator types the module makes on first use.
    result = run_python("""
        import orbandile as ob
        made = [ob.FSDistribution({ob.FockState([1]): 1.0}), ob.StateVector([1]), ob.FockState([1]),
                ob.BSCount(), ob.BSSamples(), ob.Annotation("a:1"), ob.FSArray(2, 1)]
        types = [type(iter(x)) for x in made]
        types += [t for t in vars(ob).values() if isinstance(t, type) and hasattr(t, "__copy__")]
        for t in types:
            x = t.__new__(t)
            for use in ("__copy__", "__next__", "__len__", "__str__", "__hash__"):
                if callable(vars(t).get(use)):
                    try:
                        getattr(x, use)()
                    except TypeError as e:
                        assert "never initialised" in str(e), (t, use, e)
                    else:
                        raise AssertionError(f"{t.__name__}.{use} used an uninitialised value")
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


def _optimizer():
    return ob.CircuitOptimizer(np.eye(2, dtype=complex), circuit(2, [beam_splitter(0, "theta")]))


def _distribution():
    return ob.FSDistribution({ob.FockState([1, 0]): 0.6, ob.FockState([0, 1]): 0.4})


def _function():
    return _distribution().to_function()


def _sv_distribution():
    return ob.SVDistribution({ob.StateVector(ob.FockState([1, 0])): 0.6, ob.StateVector(ob.FockState([0, 1])): 0.4})


# Properties: how to make the owner, the attribute, the name the refusal gives.
NUMERIC_SETTINGS = {
    "Config.unitary_check_precision": (lambda: ob.Config, "unitary_check_precision", "Config.unitary_check_precision"),
    "StrongSimulator.rel_precision": (lambda: ob.StrongSimulator(ob.SLOS()), "rel_precision", "rel_precision"),
    "StrongSimulator.callback_interval": (lambda: ob.StrongSimulator(ob.SLOS()), "callback_interval",
                                          "callback_interval"),
    "SamplingSimulator.callback_interval": (lambda: ob.SamplingSimulator(ob.Clifford2017()), "callback_interval",
                                            "callback_interval"),
}
# Calls: how to make the owner, the call, the name the refusal gives, and whether the value may be
# negative (a threshold below every fitness runs every trial).
CALLED_SETTINGS = {
    "RectangularDecomposer.set_precision": (ob.RectangularDecomposer, lambda d, v: d.set_precision(v),
                                            "The decomposer's precision", False),
    "RectangularDecomposer(precision)": (None, lambda _, v: ob.RectangularDecomposer(v),
                                         "The decomposer's precision", False),
    "CircuitOptimizer.set_threshold": (_optimizer, lambda o, v: o.set_threshold(v), "The optimiser's threshold", True),
    "CircuitOptimizer.set_max_time_per_trial": (_optimizer, lambda o, v: o.set_max_time_per_trial(v),
                                                "The optimiser's time per trial", False),
    "Source.generate_distribution": (lambda: ob.Source(0.9, 0.03, 0.8),
                                     lambda s, v: s.generate_distribution(ob.FockState([1, 0]), v),
                                     "prob_threshold", False),
    # NaN kept or dropped every entry unnoticed, and an infinity dropped them all.
    "FSDistribution.trim": (_distribution, lambda d, v: d.trim(v), "threshold", True),
    "FSDistribution.trim_relative": (_distribution, lambda d, v: d.trim_relative(v), "relative_threshold", True),
    "FSFunction.trim": (_function, lambda f, v: f.trim(v), "threshold", True),
    "FSDistribution.tensor_product": (_distribution, lambda d, v: ob.FSDistribution.tensor_product(d, d, False, v),
                                      "prob_threshold", True),
    "FSDistribution.list_tensor_product": (_distribution,
                                           lambda d, v: ob.FSDistribution.list_tensor_product([d, d], True, v),
                                           "prob_threshold", True),
    "FSFunction.tensor_product": (_function, lambda f, v: ob.FSFunction.tensor_product(f, f, True, v),
                                  "prob_threshold", True),
    "FSFunction.list_tensor_product": (_function, lambda f, v: ob.FSFunction.list_tensor_product([f, f], False, v),
                                       "prob_threshold", True),
    "SVDistribution.tensor_product": (_sv_distribution, lambda d, v: ob.SVDistribution.tensor_product(d, d, v),
                                      "prob_threshold", True),
    "SVDistribution.tensor_product of a list": (_sv_distribution,
                                                lambda d, v: ob.SVDistribution.tensor_product([d, d], v),
                                                "prob_threshold", True),
}
NOT_NUMBERS = [float("nan"), float("inf"), float("-inf")]
NEGATIVE = [-1.0, -1e-300]


@pytest.mark.parametrize("value", NOT_NUMBERS + NEGATIVE, ids=repr)
@pytest.mark.parametrize("name", sorted(NUMERIC_SETTINGS))
def test_a_setting_refuses_what_is_no_amount_and_keeps_its_value(name, value, restore_config):
    make, attribute, shown = NUMERIC_SETTINGS[name]
    owner = make()
    before = getattr(owner, attribute)
    with pytest.raises(ValueError, match=f"^{shown} must be a finite number at least 0, not {value!r}$"):
        setattr(owner, attribute, value)
    assert getattr(owner, attribute) == before
    setattr(owner, attribute, 0.0)  # zero: an exact test, no pruning, every poll
    assert getattr(owner, attribute) == 0.0


@pytest.mark.parametrize("value", NOT_NUMBERS + NEGATIVE, ids=repr)
@pytest.mark.parametrize("name", sorted(CALLED_SETTINGS))
def test_a_setter_refuses_what_is_no_amount(name, value):
    make, call, shown, negative_allowed = CALLED_SETTINGS[name]
    owner = make() if make else None
    if negative_allowed and value in NEGATIVE:
        call(owner, value)
        return
    wanted = "a finite number" if negative_allowed else "a finite number at least 0"
    with pytest.raises(ValueError, match=f"^{shown} must be {wanted}, not {value!r}$"):
        call(owner, value)
    call(owner, 0.0)


# Under an address-space limit set just above what a fresh interpreter has mapped, a call that
# fits runs, and one far beyond the room left is refused, naming that room: the limit less what
# the process had mapped when the call began, whatever the call's own threads took since.
HEADROOMS_MB = (64, 100, 128, 150, 180, 200, 300)
UNDER_LIMIT_SETUP = """
    import re, resource, sys
    import numpy as np, orbandile as ob
    sys.path.insert(0, {here!r})
    from haar import haar_unitary
    a = np.random.default_rng(0).random((20, 20))
    clifford = ob.Clifford2017()
    clifford.set_unitary(haar_unitary(4, 0))
    clifford.set_input_state(ob.FockState([1, 1, 0, 0]))
    simulator = ob.SamplingSimulator(clifford)
    svd = ob.SVDistribution({{ob.StateVector(ob.FockState([1, 1, 0, 0])): 1}})
    vector = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))
    ob.Config.compute_max_thread_count = {threads}
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + {room}, resource.RLIM_INFINITY))
    try:
        {call}
        print("ran")
    except ValueError as e:
        print(e)
"""


def under_limit(run_python, call, room, threads=1):
    """What `call` prints in a fresh interpreter left `room` bytes of address space: "ran" or
    its refusal."""
    here = os.path.dirname(os.path.abspath(__file__))
    result = run_python(UNDER_LIMIT_SETUP.format(here=here, threads=threads, room=room, call=call))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


FITTING_CALLS = {
    "estimate_permanent_fl": ("ob.estimate_permanent_fl(a, 200000)", 1),
    "estimate_permanent_cx": ("ob.estimate_permanent_cx(a.astype(complex), 200000)", 1),
    "Clifford2017.samples": ("clifford.samples(10**4)", 8),
    "SamplingSimulator.samples": ("simulator.samples(svd, 10**4, None)", 8),
    "SamplingSimulator.samples, noisy": (
        "simulator.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1, 1, 0, 0]), 10**4, None)", 8),
    "StateVector.samples": ("vector.samples(10**4)", 1),
}


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(FITTING_CALLS))
def test_a_call_that_fits_runs_under_an_address_space_limit(run_python, name):
    call, threads = FITTING_CALLS[name]
    for room in HEADROOMS_MB:
        assert under_limit(run_python, call, room << 20, threads) == "ran", room


def figure_available(refusal):
    match = re.search(r"more than the ([0-9.e+-]+) GB of memory available$", refusal)
    assert match, refusal
    return float(match.group(1)) * 1e9


# Refused on the calling thread, in a run's task, and by a computation run aside, whose own thread
# holds a stack when the run inside it finds no room for another.
REFUSED_CALLS = {
    "Clifford2017.samples": ("clifford.samples(4 * 10**9)", HEADROOMS_MB),
    "SamplingSimulator.samples": ("simulator.samples(svd, 2 * 10**9, None)", HEADROOMS_MB),
    "StateVector.samples": ("vector.samples(10**9)", HEADROOMS_MB),
    "estimate_permanent_fl": ("ob.estimate_permanent_fl(a, 200000)", (10, 12, 14, 16)),
}


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(REFUSED_CALLS))
def test_a_refusal_names_the_room_the_call_began_with(run_python, name):
    call, headrooms = REFUSED_CALLS[name]
    figures = []
    for room in headrooms:
        refusal = under_limit(run_python, call, room << 20)
        figures.append(figure_available(refusal))
        assert abs(figures[-1] - (room << 20)) < 2e6, (room, refusal)
    assert figures == sorted(figures)
