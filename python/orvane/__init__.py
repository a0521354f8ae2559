# The package around the extension module _core, which defines every class and function of
# orvane (their __module__ is "orvane"); _stream_async holds what is written in Python.
from ._core import *  # noqa: F401,F403
from ._core import __doc__, __version__  # noqa: F401
