"""mervane: a pre-forking HTTP application server for WSGI and ASGI applications."""

from . import _mervane
from ._mervane import *  # noqa: F401,F403
from ._mervane import __version__, cli_main  # noqa: F401
