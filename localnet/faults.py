"""The test kit's faulty links (drellum_testing.faults), under the name the project's tests used first."""
from drellum_testing.faults import *  # noqa: F401,F403
from drellum_testing.faults import __all__  # noqa: F401
