from collections.abc import Sequence
from types import TracebackType
from typing import Any, ClassVar, Literal, TypedDict, final

__version__: str
# The names `from mervane import *` (and so the package's own star import) brings in: a type
# checker sees the classes only through this list.
__all__ = [
    "MervaneServer",
    "ServerConfig",
    "WorkerClass",
    "ProtocolType",
    "LoggingClient",
    "ControlClient",
    "cli_main",
    "DEFAULT_LOG_SOCKET",
    "DEFAULT_CONTROL_SOCKET",
    "PLUGIN_FILTER_LOG_MESSAGE",
    "PLUGIN_FILTER_ACCESS_LOG",
    "PLUGIN_FILTER_METRICS",
    "PLUGIN_FILTER_ALL",
    "PyServerConfig",
    "__version__",
    "__doc__",
]

# The log socket unless MERVANE_LOG_SOCKET names one; the master of `mervane run`, which starts a
# logger daemon of its own, uses /tmp/mervane-logger-{master pid}.sock instead.
DEFAULT_LOG_SOCKET: str
DEFAULT_CONTROL_SOCKET: str
PLUGIN_FILTER_LOG_MESSAGE: int
PLUGIN_FILTER_ACCESS_LOG: int
PLUGIN_FILTER_METRICS: int
PLUGIN_FILTER_ALL: int

def cli_main(args: Sequence[str]) -> int: ...

@final
class WorkerClass:
    """The worker class: `sync` (WSGI on handler threads) or `async` (the asio runtime)."""

    Sync: ClassVar[WorkerClass]
    Async: ClassVar[WorkerClass]
    def __new__(cls, class_: str, /) -> WorkerClass: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ProtocolType:
    """The application interface: `wsgi` or `asgi`."""

    Wsgi: ClassVar[ProtocolType]
    Asgi: ClassVar[ProtocolType]
    def __new__(cls, class_: str, /) -> ProtocolType: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class ServerConfig:
    """A server configuration. Writing a property checks only the value's type and range;
    `validate()` judges the whole configuration."""

    def __new__(
        cls,
        app_module: str,
        app_callable: str,
        host: str | None = None,
        port: int | None = None,
        backlog: int | None = None,
        workers: int | None = None,
        protocol: ProtocolType = ...,
        h2c_enabled: bool | None = None,
        strict_http: bool | None = None,
        worker_class: WorkerClass = ...,
        worker_timeout: int | None = None,
        worker_mode: bool | None = None,
        max_requests: int | None = None,
        max_requests_jitter: int | None = None,
        max_connections: int | None = None,
        buffer_size: int | None = None,
        keepalive_timeout: int | None = None,
        sync_handler_threads: int | None = None,
        sync_conn_queue_capacity: int | None = None,
        async_worker_threads: int | None = None,
        async_max_blocking_threads: int | None = None,
        pythonpath: Sequence[str] | None = None,
        asgi_event_loop: str | None = None,
        asgi_event_loop_fallback: bool | None = None,
        asgi_submit_timeout_ms: int | None = None,
        asgi_scheduler: str | None = None,
        asgi_max_inflight: int | None = None,
        asgi_send_pool_size: int | None = None,
        log_stdout: bool | None = None,
        log_level: str | None = None,
        access_log_format: str | None = None,
        access_log: str | None = None,
        error_log: str | None = None,
        plugin_socket: str | None = None,
        plugin_auth_token: str | None = None,
        plugin_drop_policy: str | None = None,
        plugin_max_lagged_events: int | None = None,
        plugin_write_timeout_ms: int | None = None,
        plugin_bus_capacity: int | None = None,
        plugin_max_clients: int | None = None,
        plugin_subscribe_timeout_ms: int | None = None,
        plugin_auth_fail_window_secs: int | None = None,
        plugin_auth_fail_max_attempts: int | None = None,
        plugin_acl_mode: str | None = None,
        plugin_socket_mode: int | None = None,
        metrics_interval_ms: int | None = None,
        metrics_workers_enabled: bool | None = None,
        metrics_os_enabled: bool | None = None,
        metrics_percentiles_enabled: bool | None = None,
        metrics_top_errors_limit: int | None = None,
        control_socket: str | None = None,
        control_auth_token: str | None = None,
        control_acl_mode: str | None = None,
        control_socket_mode: int | None = None,
        ssl_enabled: bool | None = None,
        ssl_certfile: str | None = None,
        ssl_keyfile: str | None = None,
    ) -> ServerConfig: ...

    host: str
    port: int
    backlog: int
    workers: int | None
    protocol: ProtocolType
    h2c_enabled: bool
    strict_http: bool
    worker_class: WorkerClass
    worker_timeout: int
    worker_mode: bool
    max_requests: int | None
    max_requests_jitter: int | None
    buffer_size: int
    keepalive_timeout: int
    max_connections: int
    sync_handler_threads: int
    sync_conn_queue_capacity: int
    async_worker_threads: int
    async_max_blocking_threads: int
    app_module: str
    app_callable: str
    @property
    def pythonpath(self) -> list[str]: ...
    @pythonpath.setter
    def pythonpath(self, value: Sequence[str]) -> None: ...
    log_stdout: bool
    log_level: str
    access_log_format: str
    access_log: str | None
    error_log: str | None
    asgi_event_loop: str
    asgi_event_loop_fallback: bool
    asgi_submit_timeout_ms: int
    asgi_scheduler: str
    asgi_max_inflight: int
    asgi_send_pool_size: int
    plugin_socket: str | None
    plugin_auth_token: str | None
    plugin_drop_policy: str
    plugin_max_lagged_events: int
    plugin_write_timeout_ms: int
    plugin_bus_capacity: int
    plugin_max_clients: int
    plugin_subscribe_timeout_ms: int
    plugin_auth_fail_window_secs: int
    plugin_auth_fail_max_attempts: int
    plugin_acl_mode: str
    plugin_socket_mode: int
    metrics_interval_ms: int
    metrics_workers_enabled: bool
    metrics_os_enabled: bool
    metrics_percentiles_enabled: bool
    metrics_top_errors_limit: int
    control_socket: str | None
    control_auth_token: str | None
    control_acl_mode: str
    control_socket_mode: int
    config_path: str | None
    ssl_enabled: bool
    ssl_certfile: str | None
    ssl_keyfile: str | None

    def validate(self) -> None:
        """Raises ValueError "Invalid configuration: ..." naming every broken rule."""
    @staticmethod
    def from_toml(path: str) -> ServerConfig:
        """Reads a flat TOML file (raises OSError); `config_path` is set to `path`."""
    def to_toml(self, path: str) -> None:
        """Writes the flat TOML layout, replacing `path` only once the whole text is written."""
    def get_worker_count(self) -> int:
        """`workers`, or the number of CPUs this process may use now."""

PyServerConfig = ServerConfig

class MervaneServer:
    """Mervane WSGI application server: runs a master and its workers from this process."""

    def __new__(
        cls,
        app_module: str,
        app_callable: str,
        host: str | None = None,
        port: int | None = None,
        backlog: int | None = None,
        workers: int | None = None,
        protocol: ProtocolType = ...,
        h2c_enabled: bool | None = None,
        strict_http: bool | None = None,
        worker_class: WorkerClass = ...,
        worker_timeout: int | None = None,
        worker_mode: bool | None = None,
        max_requests: int | None = None,
        max_requests_jitter: int | None = None,
        max_connections: int | None = None,
        buffer_size: int | None = None,
        keepalive_timeout: int | None = None,
        sync_handler_threads: int | None = None,
        sync_conn_queue_capacity: int | None = None,
        async_worker_threads: int | None = None,
        async_max_blocking_threads: int | None = None,
        pythonpath: Sequence[str] | None = None,
        asgi_event_loop: str | None = None,
        asgi_event_loop_fallback: bool | None = None,
        asgi_submit_timeout_ms: int | None = None,
        asgi_scheduler: str | None = None,
        asgi_max_inflight: int | None = None,
        asgi_send_pool_size: int | None = None,
        log_stdout: bool | None = None,
        log_level: str | None = None,
        access_log_format: str | None = None,
        access_log: str | None = None,
        error_log: str | None = None,
        plugin_socket: str | None = None,
        plugin_auth_token: str | None = None,
        plugin_drop_policy: str | None = None,
        plugin_max_lagged_events: int | None = None,
        plugin_write_timeout_ms: int | None = None,
        plugin_bus_capacity: int | None = None,
        plugin_max_clients: int | None = None,
        plugin_subscribe_timeout_ms: int | None = None,
        plugin_auth_fail_window_secs: int | None = None,
        plugin_auth_fail_max_attempts: int | None = None,
        plugin_acl_mode: str | None = None,
        plugin_socket_mode: int | None = None,
        metrics_interval_ms: int | None = None,
        metrics_workers_enabled: bool | None = None,
        metrics_os_enabled: bool | None = None,
        metrics_percentiles_enabled: bool | None = None,
        metrics_top_errors_limit: int | None = None,
        control_socket: str | None = None,
        control_auth_token: str | None = None,
        control_acl_mode: str | None = None,
        control_socket_mode: int | None = None,
        ssl_enabled: bool | None = None,
        ssl_certfile: str | None = None,
        ssl_keyfile: str | None = None,
    ) -> MervaneServer: ...
    @staticmethod
    def from_config(config: ServerConfig) -> MervaneServer: ...
    def run(self) -> None:
        """Runs the master on this thread until it shuts down (SIGTERM or SIGINT); raises
        RuntimeError when it fails."""
    def start(self) -> None:
        """Starts the master in the background; RuntimeError while one is already running."""
    def stop(self) -> None:
        """Shuts a background master down and waits for it; raises RuntimeError with its failure."""
    def __enter__(self) -> MervaneServer: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...
    def status(self) -> str: ...
    def get_config(self) -> ServerConfig: ...
    def add_pythonpath(self, path: str) -> None: ...
    def set_worker_class(self, class_: str, /) -> None: ...
    def set_keepalive(self, seconds: int) -> None: ...
    def set_log_level(self, level: str) -> None: ...
    def set_timeout(self, seconds: int) -> None: ...

@final
class LoggingClient:
    """One subscription to a running server's event bus (the socket its `plugin_socket` names).

    `next_event()` blocks until the next event and returns it as a new dict whose first key,
    `type`, is "log", "access" or "metrics". Socket failures raise RuntimeError.
    """

    def __new__(
        cls,
        socket: str,
        auth_token: str | None = None,
        client_name: str | None = None,
        filter_mask: int | None = None,
        read_timeout_ms: int | None = None,
        write_timeout_ms: int | None = None,
    ) -> LoggingClient: ...
    def next_event(self) -> dict[str, Any]: ...

class _ControlStatus(TypedDict):
    version: str
    pid: int
    bind_addr: str
    worker_count: int
    worker_class: str
    app_module: str
    app_callable: str
    uptime_secs: int

class _ControlWorker(TypedDict):
    id: int
    pid: int | None
    state: str
    restarts: int
    uptime_secs: int

@final
class ControlClient:
    """One connection to a running master's control socket (DEFAULT_CONTROL_SOCKET when `socket`
    is None).

    Every method parameter must be passed; None stands for its default (path: the file the server
    was configured from; rolling and graceful: True; id: every worker). Failures raise
    RuntimeError; after a failure inside an exchange the connection is broken and later calls
    raise at once.
    """

    def __new__(
        cls,
        socket: str | None = None,
        auth_token: str | None = None,
        client_name: str | None = None,
        read_timeout_ms: int | None = None,
        write_timeout_ms: int | None = None,
    ) -> ControlClient: ...
    def get_status(self) -> _ControlStatus: ...
    def get_workers(self) -> list[_ControlWorker]: ...
    def reload_config(self, path: str | None, rolling: bool | None) -> str: ...
    def show_config(self) -> str: ...
    def scale_to(self, workers: int) -> str: ...
    def restart_worker(self, id: int | None, graceful: bool | None) -> str: ...
    def shutdown(self, graceful: bool | None) -> str: ...
