"""The test kit's link forwarder (drellum_testing.link), under the name the project's tests used first."""
from drellum_testing.link import *  # noqa: F401,F403
from drellum_testing.link import setns  # noqa: F401
