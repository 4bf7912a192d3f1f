"""How the suite starts the processes of a scenario."""

import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def detached():
    """Runs in a child before its program: a session of its own (so that a
    signal meant for one program reaches its whole group only), and death
    with the scenario's process, should that be killed by a time limit
    before it could end what it started."""
    os.setsid()
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
