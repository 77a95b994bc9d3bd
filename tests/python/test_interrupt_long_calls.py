"""Ctrl-C during the long calls of the back-ends, samplers, sources and simulators, and the calls
whose size is refused before they allocate."""
import pytest

from long_calls import INTERRUPTED, LONG_CALLS, TOO_LARGE, interrupt, refused_under_limit, sanitized, unhindered

# A loose bound against a hang on a loaded machine: the calls answer within a fraction of a second
# (bench/interrupt_latency.py measures it), and ran on for tens of seconds before they polled.
BOUND = 2.0


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_ends_the_call_and_leaves_the_objects_usable(name):
    answer = interrupt(name, delay=1.0)
    assert not answer.problems(BOUND), str(answer)
    # A call shorter than the delay may return; any other answer comes from the call itself.
    assert not answer.outcome.startswith("interrupted in the set-up"), str(answer)


# Calls whose last stretches looked at no token: a Ctrl-C sent there was raised by the interpreter
# once they returned, seconds late and with an empty message, within the loose bound above.
LATE_IN_THE_CALL = ["FSDistribution.sample", "StrongSimulator SLOS m=18 n=9"]


@pytest.mark.parametrize("name", LATE_IN_THE_CALL)
def test_ctrl_c_late_in_the_call_ends_it_with_its_own_message(name):
    seconds = unhindered(name, cap=120)
    assert seconds is not None
    # A run faster than the measured one may return first; an answer from the call is its own.
    wanted = ["returned"] + [f"interrupted in the call: {m}" for m in INTERRUPTED]
    for share in (0.7, 0.8, 0.9):
        answer = interrupt(name, delay=share * seconds)
        assert not answer.problems(BOUND), f"{share}: {answer}"
        assert answer.outcome in wanted, f"{share}: {answer}"


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(TOO_LARGE))
def test_a_call_beyond_the_memory_limit_is_refused_at_once(name):
    status, lines, stderr = refused_under_limit(name, 4 << 30)
    assert status == 0, stderr
    refusal, next_call = lines
    assert refusal.startswith("refused True ") and TOO_LARGE[name].size in refusal
    assert refusal.endswith("GB of memory available")
    assert next_call == "next: True"
