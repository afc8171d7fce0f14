"""The project's scripts' (demo, benchmarks, tools) name for the test kit's network helpers:
drellum_testing, which the tests use through its pytest plugin. Every node must run inside a
private network namespace that has only loopback (``./run`` sees to that for the scripts).
"""
import time  # noqa: F401  (some tests sleep through it)

from drellum_testing.network import *  # noqa: F401,F403
from drellum_testing.network import __all__  # noqa: F401
