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
