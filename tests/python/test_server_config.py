"""ServerConfig, WorkerClass and ProtocolType: construction, properties, TOML and validation."""

import ast
import inspect
import os
import sys
import types
from pathlib import Path

import pytest

import mervane
from mervane._mervane import MervaneServer, ProtocolType, PyServerConfig, ServerConfig, WorkerClass

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "mervane" / "_mervane.pyi"

PARAMETERS = [
    "app_module", "app_callable", "host", "port", "backlog", "workers", "protocol", "h2c_enabled",
    "strict_http", "worker_class", "worker_timeout", "worker_mode", "max_requests",
    "max_requests_jitter", "max_connections", "buffer_size", "keepalive_timeout",
    "sync_handler_threads", "sync_conn_queue_capacity", "async_worker_threads",
    "async_max_blocking_threads", "pythonpath", "asgi_event_loop", "asgi_event_loop_fallback",
    "asgi_submit_timeout_ms", "asgi_scheduler", "asgi_max_inflight", "asgi_send_pool_size",
    "log_stdout", "log_level", "access_log_format", "access_log", "error_log", "plugin_socket",
    "plugin_auth_token", "plugin_drop_policy", "plugin_max_lagged_events", "plugin_write_timeout_ms",
    "plugin_bus_capacity", "plugin_max_clients", "plugin_subscribe_timeout_ms",
    "plugin_auth_fail_window_secs", "plugin_auth_fail_max_attempts", "plugin_acl_mode",
    "plugin_socket_mode", "metrics_interval_ms", "metrics_workers_enabled", "metrics_os_enabled",
    "metrics_percentiles_enabled", "metrics_top_errors_limit", "control_socket",
    "control_auth_token", "control_acl_mode", "control_socket_mode", "ssl_enabled", "ssl_certfile",
    "ssl_keyfile",
]

DEFAULTS = {
    "host": "127.0.0.1", "port": 8000, "backlog": 2048, "workers": None, "protocol": ProtocolType.Wsgi,
    "h2c_enabled": False, "strict_http": False, "worker_class": WorkerClass.Sync, "worker_timeout": 30,
    "worker_mode": False, "max_requests": None, "max_requests_jitter": None, "buffer_size": 4096,
    "keepalive_timeout": 5, "max_connections": 2048, "sync_handler_threads": 4,
    "sync_conn_queue_capacity": 4096, "async_worker_threads": 4, "async_max_blocking_threads": 100,
    "app_module": "app", "app_callable": "application", "pythonpath": [], "log_stdout": False,
    "log_level": "INFO", "access_log_format": '%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s',
    "access_log": None, "error_log": None, "asgi_event_loop": "asyncio", "asgi_event_loop_fallback": True,
    "asgi_submit_timeout_ms": 30000, "asgi_scheduler": "task", "asgi_max_inflight": 2048,
    "asgi_send_pool_size": 4096, "plugin_socket": None, "plugin_auth_token": None,
    "plugin_drop_policy": "drop_oldest", "plugin_max_lagged_events": 2048, "plugin_write_timeout_ms": 500,
    "plugin_bus_capacity": 8192, "plugin_max_clients": 1024, "plugin_subscribe_timeout_ms": 5000,
    "plugin_auth_fail_window_secs": 60, "plugin_auth_fail_max_attempts": 10, "plugin_acl_mode": "same_user",
    "plugin_socket_mode": 0o660, "metrics_interval_ms": 5000, "metrics_workers_enabled": True,
    "metrics_os_enabled": False, "metrics_percentiles_enabled": False, "metrics_top_errors_limit": 5,
    "control_socket": "/tmp/mervane-control.sock", "control_auth_token": None, "control_acl_mode": "same_user",
    "control_socket_mode": 0o660, "config_path": None, "ssl_enabled": False, "ssl_certfile": None,
    "ssl_keyfile": None,
}

# The keys a flat file may leave out, which then take the core's own defaults.
FLAT_DEFAULTED = ["h2c_enabled", "strict_http", "sync_handler_threads", "sync_conn_queue_capacity",
                  "async_worker_threads", "async_max_blocking_threads", "asgi_scheduler",
                  "asgi_max_inflight", "asgi_send_pool_size"]


def properties() -> list[str]:
    return [n for n, v in vars(ServerConfig).items() if isinstance(v, types.GetSetDescriptorType)]


def snapshot(c: ServerConfig) -> dict:
    return {name: getattr(c, name) for name in properties()}


def config(**kwargs) -> ServerConfig:
    return ServerConfig("app", "application", **kwargs)


# ---- the module surface and the stub --------------------------------------------------------


def test_module_binds_the_classes_in_order():
    assert PyServerConfig is ServerConfig
    assert mervane.ServerConfig is ServerConfig
    names = mervane._mervane.__all__
    assert names[:4] == ["MervaneServer", "ServerConfig", "WorkerClass", "ProtocolType"]
    assert names.index("PyServerConfig") == names.index("__version__") - 1


def test_signature_and_properties_follow_the_key_table():
    for cls in (ServerConfig, MervaneServer):
        params = inspect.signature(cls).parameters
        assert list(params) == PARAMETERS
        assert params["app_module"].default is inspect.Parameter.empty
        assert params["protocol"].default is ... and params["worker_class"].default is ...
        assert {p.default for name, p in params.items() if name not in ("app_module", "app_callable",
                                                                     "protocol", "worker_class")} == {None}
    assert MervaneServer.__doc__ == "Mervane WSGI application server"
    assert properties() == list(DEFAULTS)


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def new_params(cls: str) -> list[str]:
        new = next(n for n in classes[cls].body if isinstance(n, ast.FunctionDef) and n.name == "__new__")
        return [a.arg for a in new.args.args[1:]]

    def members(cls: str) -> list[str]:
        found = []
        for node in classes[cls].body:
            if isinstance(node, ast.AnnAssign):
                found.append(node.target.id)
            elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_") and node.name not in found:
                found.append(node.name)
        return found

    assert new_params("ServerConfig") == PARAMETERS == new_params("MervaneServer")
    assert [m for m in members("ServerConfig") if m in DEFAULTS] == properties()
    for cls in ("ServerConfig", "MervaneServer", "WorkerClass", "ProtocolType"):
        runtime = getattr(mervane._mervane, cls)
        assert set(members(cls)) <= set(dir(runtime)), cls
        assert {n for n in dir(runtime) if not n.startswith("_")} <= set(members(cls)), cls


# ---- construction -----------------------------------------------------------------------------


def test_defaults_of_the_constructor():
    assert snapshot(config()) == dict(DEFAULTS, app_module="app", app_callable="application")


def test_defaults_agree_with_the_core(tmp_path):
    # A flat file without the defaulted keys takes them from the core: only the two that the
    # Python classes have always had of their own may differ.
    full = tmp_path / "full.toml"
    config().to_toml(str(full))
    lines = [ln for ln in full.read_text().splitlines(keepends=True) if ln.split(" = ")[0] not in FLAT_DEFAULTED]
    short = tmp_path / "short.toml"
    short.write_text("".join(lines))
    core = ServerConfig.from_toml(str(short))
    differing = {k for k in FLAT_DEFAULTED if getattr(core, k) != DEFAULTS[k]}
    assert differing <= {"sync_handler_threads", "asgi_max_inflight"}
    assert core.asgi_max_inflight == 256
    assert 2 <= core.sync_handler_threads <= 8


def test_positional_arguments_fill_the_parameters_in_order():
    c = ServerConfig("m", "c", "0.0.0.0", 9000, 16, 3, ProtocolType.Asgi)
    assert (c.app_module, c.app_callable, c.host, c.port, c.backlog, c.workers, c.protocol) == (
        "m", "c", "0.0.0.0", 9000, 16, 3, ProtocolType.Asgi)


@pytest.mark.parametrize("kwargs, field, stored", [
    (dict(port=None), "port", 8000),
    (dict(port=0), "port", 0),
    (dict(port=65535), "port", 65535),
    (dict(port=True), "port", 1),
    (dict(max_connections=4294967295), "max_connections", 4294967295),
    (dict(workers=2**64 - 1), "workers", 2**64 - 1),
    (dict(control_socket=None), "control_socket", "/tmp/mervane-control.sock"),
    (dict(h2c_enabled=None), "h2c_enabled", False),
    (dict(asgi_event_loop_fallback=None), "asgi_event_loop_fallback", True),
    (dict(worker_class=WorkerClass.Async), "worker_class", WorkerClass.Async),
    (dict(pythonpath=("a", "b")), "pythonpath", ["a", "b"]),
    (dict(host="a\0b"), "host", "a\0b"),
], ids=lambda v: None)
def test_constructor_accepts(kwargs, field, stored):
    assert getattr(config(**kwargs), field) == stored


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("m",), {}, TypeError, "ServerConfig.__new__() missing required argument 'app_callable'"),
    (("m",) * 58, {}, TypeError, "ServerConfig.__new__() takes at most 57 arguments (58 given)"),
    # CPython's own argument-matching wording, which 3.13 changed.
    (("m", "c"), dict(nope=1), TypeError,
     "ServerConfig.__new__() got an unexpected keyword argument 'nope'" if sys.version_info >= (3, 13)
     else "'nope' is an invalid keyword argument for ServerConfig.__new__()"),
    (("m", "c", "h"), dict(host="x"), TypeError, "argument for ServerConfig.__new__() given by name ('host')"),
    ((None, "c"), {}, TypeError, "argument 'app_module': 'NoneType' object cannot be cast as 'str'"),
    (("m", "c"), dict(port=65536), OverflowError, "out of range integral type conversion attempted"),
    (("m", "c"), dict(port=-1), OverflowError, "out of range integral type conversion attempted"),
    (("m", "c"), dict(port=80.0), TypeError, "argument 'port': 'float' object cannot be interpreted as an integer"),
    (("m", "c"), dict(max_connections=2**32), OverflowError, "out of range integral type conversion attempted"),
    (("m", "c"), dict(workers=-1), OverflowError, "can't convert negative int to unsigned"),
    (("m", "c"), dict(h2c_enabled=1), TypeError, "argument 'h2c_enabled': 'int' object cannot be cast as 'bool'"),
    (("m", "c"), dict(protocol=None), TypeError,
     "argument 'protocol': 'NoneType' object cannot be cast as 'ProtocolType'"),
    (("m", "c"), dict(worker_class="async"), TypeError,
     "argument 'worker_class': 'str' object cannot be cast as 'WorkerClass'"),
    (("m", "c"), dict(pythonpath="src"), TypeError, "argument 'pythonpath': "),
    (("m", "c"), dict(pythonpath=["a", 1]), TypeError, "argument 'pythonpath': 'int' object cannot be cast as 'str'"),
    (("m", "c"), dict(host="\ud800"), UnicodeEncodeError, "'utf-8' codec can't encode character"),
    # Two wrong arguments: the first in parameter order is reported.
    (("m", "c"), dict(ssl_enabled=1, host=2), TypeError, "argument 'host': 'int' object cannot be cast as 'str'"),
], ids=lambda v: None)
def test_constructor_refuses(args, kwargs, error, text):
    with pytest.raises(error) as info:
        ServerConfig(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(text), str(info.value)


def test_objects_built_from_one_list_are_independent():
    paths = ["a"]
    one, two = config(pythonpath=paths), config(pythonpath=paths)
    paths.append("b")
    one.pythonpath = ["x"]
    assert (two.pythonpath, paths) == (["a"], ["a", "b"])


# ---- properties -------------------------------------------------------------------------------


class NumpyBool:
    """Looks like numpy.bool_ to the conversion, which recognises it by module and name."""

    def __init__(self, value: bool):
        self.value = value

    def __bool__(self):
        return self.value


NumpyBool.__module__, NumpyBool.__name__ = "numpy", "bool_"


@pytest.mark.parametrize("field, value, stored", [
    ("port", 65535, 65535),
    ("port", True, 1),
    ("port", 0, 0),
    ("backlog", 4294967295, 4294967295),
    ("buffer_size", 2**64 - 1, 2**64 - 1),
    ("max_connections", 2**32, 2**32),  # beyond what the constructor takes
    ("workers", None, None),
    ("workers", 3, 3),
    ("control_socket", None, None),  # unlike the constructor, None removes it
    ("access_log", None, None),
    ("log_level", "nonsense", "nonsense"),  # no rule applies before validation
    ("host", type("S", (str,), {})("h"), "h"),
    ("pythonpath", ("a", "b"), ["a", "b"]),
    ("pythonpath", [], []),
    ("h2c_enabled", NumpyBool(True), True),
    ("worker_class", WorkerClass.Async, WorkerClass.Async),
    ("config_path", "x.toml", "x.toml"),
], ids=lambda v: None)
def test_property_stores(field, value, stored):
    c = config(workers=7)
    setattr(c, field, value)
    assert getattr(c, field) == stored
    assert type(getattr(c, field)) is type(stored)


@pytest.mark.parametrize("field, value, error, text", [
    ("port", 65536, OverflowError, "out of range integral type conversion attempted"),
    ("port", -1, OverflowError, "out of range integral type conversion attempted"),
    ("port", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("port", "80", TypeError, "argument 'port': 'str' object cannot be interpreted as an integer"),
    ("port", 8.0, TypeError, "argument 'port': 'float' object cannot be interpreted as an integer"),
    ("backlog", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("buffer_size", -1, OverflowError, "can't convert negative int to unsigned"),
    ("buffer_size", 2**64, OverflowError, "int too big to convert"),
    ("h2c_enabled", 1, TypeError, "argument 'h2c_enabled': 'int' object cannot be cast as 'bool'"),
    ("host", None, TypeError, "argument 'host': 'NoneType' object cannot be cast as 'str'"),
    ("host", "\udcff", UnicodeEncodeError, "'utf-8' codec can't encode character"),
    ("access_log", 5, TypeError, "argument 'access_log': 'int' object cannot be cast as 'str'"),
    ("pythonpath", "src", TypeError, "argument 'pythonpath': "),
    ("pythonpath", {"a"}, TypeError, "argument 'pythonpath': 'set' object cannot be cast as 'Sequence'"),
    ("pythonpath", ["a", 1], TypeError, "argument 'pythonpath': 'int' object cannot be cast as 'str'"),
    ("worker_class", "async", TypeError, "argument 'worker_class': 'str' object cannot be cast as 'WorkerClass'"),
    ("protocol", 1, TypeError, "argument 'protocol': 'int' object cannot be cast as 'ProtocolType'"),
], ids=lambda v: None)
def test_property_refuses_and_keeps_the_value(field, value, error, text):
    c = config(pythonpath=["keep"])
    before = snapshot(c)
    with pytest.raises(error) as info:
        setattr(c, field, value)
    assert type(info.value) is error
    assert str(info.value).startswith(text), str(info.value)
    assert snapshot(c) == before


def test_deleting_a_property_is_refused():
    c = config()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.host
    assert c.host == "127.0.0.1"


def test_readings_are_copies():
    c = config(pythonpath=["a"])
    c.pythonpath.append("b")
    assert c.pythonpath == ["a"]
    first, second = c.worker_class, c.worker_class
    assert first is not second and first == second == WorkerClass.Sync
    assert first is not WorkerClass.Sync


def test_a_conversion_may_use_the_object_it_writes_to():
    c = config()

    class Sneaky:
        def __index__(self):
            c.port = c.port + 1  # the object is not held while the value converts
            return 4242

    c.port = Sneaky()
    assert c.port == 4242


# ---- methods ---------------------------------------------------------------------------------


def test_repr_and_worker_count():
    c = config()
    assert repr(c) == f"ServerConfig(host='127.0.0.1', port=8000, workers={c.get_worker_count()}, worker_class=sync)"
    assert c.get_worker_count() >= 1
    c.workers = 0
    assert repr(c) == "ServerConfig(host='127.0.0.1', port=8000, workers=0, worker_class=sync)"
    assert c.get_worker_count() == 0


def test_worker_count_follows_the_affinity_mask():
    before = os.sched_getaffinity(0)
    c = config()
    try:
        os.sched_setaffinity(0, {min(before)})
        narrowed = c.get_worker_count()
    finally:
        os.sched_setaffinity(0, before)
    assert narrowed == 1
    assert c.get_worker_count() >= 1


def test_validate():
    assert config(port=80).validate() is None  # warnings never raise
    c = config(port=0)
    c.app_module = ""
    with pytest.raises(ValueError) as info:
        c.validate()
    assert str(info.value) == "Invalid configuration: port must be greater than 0; app_module cannot be empty"


def test_to_toml_writes_the_flat_layout_and_reads_back(tmp_path):
    path = tmp_path / "c.toml"
    c = config()
    c.to_toml(str(path))
    lines = path.read_text().splitlines()
    assert len(lines) == 47
    assert lines[3] == 'protocol = "wsgi"'
    assert "pythonpath = []" in lines
    assert not any(ln.startswith("workers") for ln in lines)
    back = ServerConfig.from_toml(str(path))
    assert snapshot(back) == dict(snapshot(c), config_path=str(path))
    assert c.config_path is None


def test_every_field_round_trips(tmp_path):
    c = ServerConfig("pkg.mod", "make_app", "::1", 1, 2, workers=3, protocol=ProtocolType.Asgi,
                     h2c_enabled=True, strict_http=True, worker_class=WorkerClass.Async, worker_timeout=4,
                     worker_mode=True, max_requests=5, max_requests_jitter=6, pythonpath=["a", "b c", 'q"uo\'te'],
                     access_log_format='%(h)s "%(r)s"\n', access_log="/tmp/a.log", error_log="/tmp/e.log",
                     plugin_socket="/tmp/p.sock", plugin_auth_token="tok", control_auth_token="ctl",
                     ssl_enabled=True, ssl_certfile="c.pem", ssl_keyfile="k.pem", log_level="debug")
    c.buffer_size = 2**63 - 1
    path = tmp_path / "c.toml"
    c.to_toml(str(path))
    assert snapshot(ServerConfig.from_toml(str(path))) == dict(snapshot(c), config_path=str(path))
    assert path.read_text().count("\n    ") == 3  # one line per pythonpath entry


def test_values_above_the_toml_integer_range(tmp_path):
    # Reading takes the whole unsigned 64-bit range; writing cannot, and then leaves no file.
    path = tmp_path / "c.toml"
    config().to_toml(str(path))
    text = path.read_text().replace("buffer_size = 4096", f"buffer_size = {2**64 - 1}")
    path.write_text(text)
    c = ServerConfig.from_toml(str(path))
    assert c.buffer_size == 2**64 - 1
    target = tmp_path / "new.toml"
    with pytest.raises(OSError) as info:
        c.to_toml(str(target))
    assert str(info.value).startswith("Configuration error: Failed to serialize: ")
    assert info.value.args == (str(info.value),) and info.value.errno is None
    assert not target.exists()
    with pytest.raises(OSError, match="^Configuration error: Failed to serialize: "):
        c.to_toml(str(path))
    assert path.read_text() == text  # the previous file stays whole


@pytest.mark.parametrize("mutate, text", [
    (None, "Configuration error: Failed to read config: No such file or directory (os error 2)"),
    (lambda t: t.replace('host = "127.0.0.1"\n', ""), "Configuration error: Invalid TOML: missing field `host`"),
    (lambda t: t.replace('worker_class = "sync"', 'worker_class = "Async"'), "Configuration error: Invalid TOML: "),
    (lambda t: "host = [\n", "Configuration error: Invalid TOML: TOML parse error at line 1"),
    (lambda t: t.replace("127.0.0.1", "\udcff"), "Configuration error: "),  # a byte that is not UTF-8
], ids=["missing-file", "missing-key", "enum-case", "syntax", "not-utf8"])
def test_from_toml_refuses(tmp_path, mutate, text):
    path = tmp_path / "c.toml"
    if mutate is not None:
        config().to_toml(str(path))
        path.write_bytes(mutate(path.read_text()).encode(errors="surrogateescape"))
    with pytest.raises(OSError) as info:
        ServerConfig.from_toml(str(path))
    assert str(info.value).startswith(text), str(info.value)


def test_from_toml_reads_what_validation_refuses_and_wants_a_str(tmp_path):
    path = tmp_path / "c.toml"
    config(port=0).to_toml(str(path))
    loaded = config().from_toml(str(path))  # also reachable through an object
    assert type(loaded) is ServerConfig and loaded.port == 0
    with pytest.raises(ValueError):
        loaded.validate()
    with pytest.raises(TypeError, match=r"^argument 'path': 'PosixPath' object cannot be cast as 'str'$"):
        ServerConfig.from_toml(path)
    with pytest.raises(OSError, match="^Configuration error: Failed to write config: No such file or directory"):
        loaded.to_toml(str(tmp_path / "missing" / "c.toml"))
    loaded.to_toml(str(tmp_path / "other.toml"))
    assert loaded.config_path == str(path)


# ---- WorkerClass and ProtocolType ----------------------------------------------------------------


@pytest.mark.parametrize("cls, text, member", [
    (WorkerClass, "ASYNC", WorkerClass.Async),
    (WorkerClass, "Async", WorkerClass.Async),
    (WorkerClass, "sync", WorkerClass.Sync),
    (ProtocolType, "WSGI", ProtocolType.Wsgi),
    (ProtocolType, "asgi", ProtocolType.Asgi),
], ids=lambda v: None)
def test_enum_from_text(cls, text, member):
    made = cls(text)
    assert made == member and made is not member and type(made) is cls


@pytest.mark.parametrize("call, error, text", [
    (lambda: WorkerClass(" sync"), ValueError, "WorkerClass must be 'sync' or 'async'"),
    (lambda: WorkerClass(""), ValueError, "WorkerClass must be 'sync' or 'async'"),
    (lambda: ProtocolType("http"), ValueError, "ProtocolType must be 'wsgi' or 'asgi'"),
    (lambda: WorkerClass(1), TypeError, "argument 'class': 'int' object cannot be cast as 'str'"),
    (lambda: WorkerClass(), TypeError, "WorkerClass.__new__() missing required argument 'class'"),
    (lambda: hash(WorkerClass.Sync), TypeError, "unhashable type: 'WorkerClass'"),
    (lambda: {ProtocolType.Asgi}, TypeError, "unhashable type: 'ProtocolType'"),
    (lambda: WorkerClass.Sync < WorkerClass.Async, TypeError, "'<' not supported"),
], ids=lambda v: None)
def test_enum_refuses(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text), str(info.value)


def test_enum_forms_and_comparisons():
    assert (repr(WorkerClass.Sync), str(WorkerClass.Sync)) == ("WorkerClass.SYNC", "sync")
    assert (repr(ProtocolType.Asgi), str(ProtocolType.Asgi)) == ("ProtocolType.ASGI", "asgi")
    assert (int(ProtocolType.Asgi), int(WorkerClass.Sync)) == (1, 0)
    assert WorkerClass.Async == 1 and WorkerClass.Async == True  # noqa: E712
    assert WorkerClass.Sync == 0 and WorkerClass.Sync != 1
    assert WorkerClass.Sync != "sync" and WorkerClass.Sync != 0.0
    assert WorkerClass.Sync != ProtocolType.Wsgi and not (WorkerClass.Sync == ProtocolType.Wsgi)
    assert WorkerClass.Sync is WorkerClass.Sync
    assert bool(WorkerClass.Sync)  # no truth value of its own
    assert WorkerClass.__module__ == "builtins" and WorkerClass.__qualname__ == "WorkerClass"
    assert WorkerClass.__text_signature__ == "(class)"
