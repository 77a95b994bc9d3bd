import signal
import subprocess
import textwrap

import pytest

from config_state import saved_config
from interrupt import python_command

# The suite started with SIGINT ignored (nohup, a background job of a non-interactive shell) takes
# Python's usual handler back: the tests that send the process a Ctrl-C expect KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide state such as logging and SIGINT)."""

    def run(code, env=None, timeout=60):
        return subprocess.run(python_command(textwrap.dedent(code)), capture_output=True, text=True,
                              timeout=timeout, env=env)

    return run


@pytest.fixture
def restore_config():
    """ob.Config, whose settings are put back as they were when the test ends."""
    with saved_config() as config:
        yield config
