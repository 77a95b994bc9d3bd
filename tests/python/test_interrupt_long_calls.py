"""Ctrl-C during the long calls of the back-ends, samplers, sources and simulators, and the calls
whose size is refused before they allocate."""
import pytest

from long_calls import LONG_CALLS, TOO_LARGE, interrupt, refused_under_limit, sanitized

# A loose bound against a hang on a loaded machine: the calls answer within a fraction of a second
# (bench/interrupt_latency.py measures it), and ran on for tens of seconds before they polled.
BOUND = 2.0


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_ends_the_call_and_leaves_the_objects_usable(name):
    answer = interrupt(name, delay=1.0)
    assert not answer.problems(BOUND), str(answer)
    # A call shorter than the delay may return; any other answer comes from the call itself.
    assert not answer.outcome.startswith("interrupted in the set-up"), str(answer)


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(TOO_LARGE))
def test_a_call_beyond_the_memory_limit_is_refused_at_once(name):
    status, lines, stderr = refused_under_limit(name, 4 << 30)
    assert status == 0, stderr
    refusal, next_call = lines
    assert refusal.startswith("refused True ") and TOO_LARGE[name].size in refusal
    assert refusal.endswith("GB of memory available")
    assert next_call == "next: True"


def test_every_call_that_may_run_long_is_declared_long():
    """Every bound callable that can run past 0.1 s was registered with a Ctrl-C scope, and every
    one that runs Python code midway holds its objects busy."""
    import orbandile as ob
    from hostile.cost import may_run_long
    from hostile.discovery import ENTRIES

    declared = ob._bound_calls
    names = {e.key.split("#")[0].rstrip("=") for e in ENTRIES}
    long_ones = sorted(n for n in names if may_run_long(n))
    assert len(long_ones) > 40
    assert [n for n in long_ones if declared.get(n, ("briefly",))[0] == "briefly"] == []
    # The table of long calls names calls that exist.
    assert {n for n in declared if declared[n][0] != "briefly"} <= names
    assert [n for n, (kind, busy) in declared.items() if kind == "python_code" and not busy] == []
    assert sorted(n for n, (kind, _) in declared.items() if kind == "python_code") == [
        "SamplingSimulator.samples", "StrongSimulator.probs_svd"]
