from typing import Any
from collections.abc import Sequence

__version__: str
__all__: list[str]

DEFAULT_LOG_SOCKET: str
DEFAULT_CONTROL_SOCKET: str
PLUGIN_FILTER_LOG_MESSAGE: int
PLUGIN_FILTER_ACCESS_LOG: int
PLUGIN_FILTER_METRICS: int
PLUGIN_FILTER_ALL: int

def cli_main(args: Sequence[str]) -> int: ...

class LoggingClient:
    """One subscription to a running server's event bus (the socket its `plugin_socket` names).

    `next_event()` blocks until the next event and returns it as a new dict whose first key,
    `type`, is "log", "access" or "metrics". Socket failures raise RuntimeError.
    """

    def __init__(
        self,
        socket: str,
        auth_token: str | None = None,
        client_name: str | None = None,
        filter_mask: int | None = None,
        read_timeout_ms: int | None = None,
        write_timeout_ms: int | None = None,
    ) -> None: ...
    def next_event(self) -> dict[str, Any]: ...
