"""A log file that cannot be written, through the real server: what is lost is counted and said,
on the error log or on the master's standard error, and writing resumes as soon as it can."""

import os
import re
import resource
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from e2e_support import answers_200, free_port, get_once, pids_with_arg, running, terminate, wait_until, workers_of

APP = '''
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "2")])
    return [b"ok"]
'''
ENOSPC = "No space left on device"


class Server:
    """A server of one worker from `directory` (its log socket there, standard error in a file
    there), started with `args`."""

    def __init__(self, mervane_cmd, directory: Path, *args: str, stdout=subprocess.DEVNULL, prefix=()):
        (directory / "app.py").write_text(APP)
        self.sock = str(directory / "log.sock")
        self.stderr_path = directory / "stderr"
        self.port = free_port()
        env = {**os.environ, "MERVANE_LOG_SOCKET": self.sock, "PYTHONPATH": str(directory)}
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*prefix, *mervane_cmd, "run", "app:application", "--port", str(self.port), "--workers", "1", *args],
                cwd=directory, env=env, stdout=stdout, stderr=err)
        assert wait_until(lambda: answers_200(self.port) or self.proc.poll() is not None, 30), "no answer"
        assert self.proc.poll() is None, self.stderr()
        daemons = wait_until(lambda: pids_with_arg(self.sock), 10)
        assert len(daemons) == 1, daemons
        self.daemon = daemons[0]

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def get(self, tag: str, count: int = 20) -> None:
        for i in range(count):
            assert get_once(self.port, f"{tag}-{i}")[0] == 200

    def stop(self) -> None:
        terminate(self.proc)
        for pid in pids_with_arg(self.sock):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def servers():
    started = []
    yield started
    for server in started:
        server.stop()


def text_of(path: Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


def dropped(text: str, path, reason: str) -> int:
    """The records that the notices in `text` say were dropped from `path`."""
    pattern = (rf"\[Logger\] (\d+) log records? dropped: the logger could not write {re.escape(str(path))} "
               rf"\({re.escape(reason)}\), so that log is incomplete")
    return sum(int(n) for n in re.findall(pattern, text))


def full(directory: Path, name: str) -> Path:
    """A name of its own for the full device, so that a notice says which log it is about."""
    link = directory / name
    link.symlink_to("/dev/full")
    return link


@pytest.mark.parametrize(
    "access_full, error_full, said_where",
    [
        (True, False, {"access": "error log"}),
        (False, True, {"error": "stderr"}),
        (True, True, {"access": "stderr", "error": "stderr"}),
    ],
    ids=["access-log", "error-log", "both"],
)
def test_an_unwritable_log_is_counted_and_said(mervane_cmd, short_dir, servers, access_full, error_full, said_where):
    access = full(short_dir, "access.full") if access_full else short_dir / "access.log"
    error = full(short_dir, "error.full") if error_full else short_dir / "error.log"
    # METRICS lines give the error log something to write every 200 ms.
    server = Server(mervane_cmd, short_dir, "--access-log", str(access), "--error-log", str(error),
                    "--metrics-interval-ms", "200")
    servers.append(server)
    server.get("hit")
    places = {"error log": lambda: text_of(error), "stderr": server.stderr}
    # Every access line, and the start's INFO lines, are counted in the notices.
    lost_at_least = {"access": 20, "error": 1}
    for log, where in said_where.items():
        path = access if log == "access" else error
        assert wait_until(lambda: dropped(places[where](), path, ENOSPC) >= lost_at_least[log], 20), (
            log, where, places[where]())
    if not access_full:
        assert wait_until(lambda: len(re.findall(r'"GET /\?hit-\d+ HTTP/1\.1" 200 2', text_of(access))) == 20, 20)
    assert running(server.daemon), "the daemon ended"


def limit_file_size(pid: int, size: int | None) -> None:
    """Sets the file size limit of `pid` (None: lifts it again)."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (hard if size is None else size, hard))


class FileSizeLimit:
    """The daemon's file size limit falls below the access log's size, as a disk fills up."""
    reason = "File too large"

    def __init__(self, logs: Path):
        self.access = logs / "access.log"
        # The access log is already past the limit; the error log stays well below it.
        self.access.write_text("# earlier lines\n" * 8192)

    def take(self, server):
        limit_file_size(server.daemon, 64 * 1024)

    def give_back(self, server):
        limit_file_size(server.daemon, None)


class DirectoryRemoved:
    """The access log's directory goes, and comes back."""
    reason = "No such file or directory"

    def __init__(self, logs: Path):
        self.dir = logs / "access"
        self.dir.mkdir()
        self.access = self.dir / "access.log"

    def take(self, server):
        shutil.rmtree(self.dir)

    def give_back(self, server):
        self.dir.mkdir()


@pytest.mark.parametrize("outage", [FileSizeLimit, DirectoryRemoved], ids=["file-size-limit", "directory-removed"])
def test_writing_resumes_with_the_count_of_what_was_lost(mervane_cmd, short_dir, servers, outage):
    outage = outage(short_dir)
    error = short_dir / "error.log"
    # Only ERROR lines are logged, and they go to the error log: the access log takes access lines
    # alone, so that the count of its losses is the count of the requests made in the outage.
    server = Server(mervane_cmd, short_dir, "--access-log", str(outage.access), "--error-log", str(error),
                    "--log-level", "error")
    servers.append(server)
    outage.take(server)
    server.get("lost")
    assert wait_until(lambda: dropped(text_of(error), outage.access, outage.reason) >= 20, 20), text_of(error)
    outage.give_back(server)
    resumed = re.compile(rf"\[Logger\] Writing {re.escape(str(outage.access))} again: (\d+) log records? were "
                         rf"dropped while it could not be written \({re.escape(outage.reason)}\), so that log is "
                         "incomplete")

    def after_the_gap():
        # The gap is marked in the access log itself, and the error log says it is over.
        text = text_of(outage.access)
        m = resumed.search(text)
        return m and "GET /?back-19 " in text and resumed.search(text_of(error)) and m

    server.get("back")
    m = wait_until(after_the_gap, 20)
    assert m, (text_of(outage.access)[-2000:], text_of(error))
    # The whole outage's count: at least every request made during it.
    assert int(m[1]) >= 20
    text = text_of(outage.access)
    assert "GET /?lost-" not in text
    assert len(re.findall(r'"GET /\?back-\d+ HTTP/1\.1" 200 2', text)) == 20


def remove(access: Path):
    access.unlink()


def rename(access: Path):
    access.rename(access.with_name("access.log.1"))


def copy_and_truncate(access: Path):
    shutil.copy(access, access.with_name("access.log.1"))
    os.truncate(access, 0)


@pytest.mark.parametrize("rotate, reopened", [(remove, True), (rename, True), (copy_and_truncate, False)],
                         ids=["removed", "renamed", "copied-and-truncated"])
def test_lines_follow_the_path_of_the_access_log(mervane_cmd, short_dir, servers, rotate, reopened):
    access, error = short_dir / "access.log", short_dir / "error.log"
    server = Server(mervane_cmd, short_dir, "--access-log", str(access), "--error-log", str(error))
    servers.append(server)
    server.get("before", 2)
    assert wait_until(lambda: "GET /?before-1 " in text_of(access), 20)
    rotate(access)
    server.get("after")
    assert wait_until(lambda: "GET /?after-19 " in text_of(access), 20), text_of(access)
    text = text_of(access)
    assert "GET /?before-" not in text and "\0" not in text
    assert len(re.findall(r'"GET /\?after-\d+ HTTP/1\.1" 200 2', text)) == 20
    notice = f"[Logger] Reopened {access}: the path no longer named the file being written (removed or renamed)"
    if reopened:
        assert wait_until(lambda: notice in text_of(error), 20), text_of(error)
        assert notice in text_of(access)
    else:
        assert notice not in text_of(access) + text_of(error)
    if rotate is not remove:
        assert "GET /?before-1 " in text_of(short_dir / "access.log.1")


@pytest.mark.parametrize("stdout_is", ["closed", "a-broken-pipe"])
def test_log_stdout_that_cannot_be_written_stops_nothing(mervane_cmd, short_dir, servers, stdout_is):
    access = short_dir / "access.log"
    if stdout_is == "closed":
        server = Server(mervane_cmd, short_dir, "-l", "--access-log", str(access),
                        prefix=("sh", "-c", 'exec "$@" >&-', "sh"))
    else:
        server = Server(mervane_cmd, short_dir, "-l", "--access-log", str(access), stdout=subprocess.PIPE)
        server.proc.stdout.close()
    servers.append(server)
    server.get("hit")
    assert wait_until(lambda: "GET /?hit-19 " in text_of(access), 20), text_of(access)
    # Every line once, written by the daemon that started with the server.
    assert len(re.findall(r'"GET /\?hit-\d+ HTTP/1\.1" 200 2', text_of(access))) == 20
    assert pids_with_arg(server.sock) == [server.daemon]
    if stdout_is == "closed":
        # The copies go nowhere, not into a descriptor the daemon opened later (its runtime's
        # wake-up counter took that number once).
        # Nor into one the master or its workers opened: they inherit the master's.
        for pid in [server.daemon, server.proc.pid, *workers_of(server.proc.pid).values()]:
            assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null", pid
