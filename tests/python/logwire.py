"""Writes log-socket records the way a master or worker does: a u32 little-endian byte count, then
the record in the payload encoding. Run as a script it is one writer process:

    python logwire.py SOCKET WRITER_ID COUNT
"""

import socket
import struct
import sys
import time


def _str(text: str) -> bytes:
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def _opt_u32(value) -> bytes:
    return b"\x00" if value is None else b"\x01" + struct.pack("<I", value)


def log_record(level: int, ts_millis: int, pid: int, worker_id, message: str) -> bytes:
    return struct.pack("<IIQI", 0, level, ts_millis, pid) + _opt_u32(worker_id) + _str(message)


def access_record(ts_millis, pid, worker_id, remote, method, uri, version, status, size, micros) -> bytes:
    return (
        struct.pack("<IQI", 1, ts_millis, pid)
        + _opt_u32(worker_id)
        + _str(remote)
        + _str(method)
        + _str(uri)
        + _str(version)
        + struct.pack("<HQQ", status, size, micros)
    )


def frame(record: bytes) -> bytes:
    return struct.pack("<I", len(record)) + record


def connect(path: str, timeout: float = 10.0) -> socket.socket:
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def main(path: str, writer: int, count: int) -> None:
    now = int(time.time() * 1000)
    stream = bytearray()
    for i in range(count):
        stream += frame(log_record(2, now, 1000 + writer, writer, f"line {writer}/{i}"))
        stream += frame(access_record(now, 1000 + writer, writer, "127.0.0.1", "GET", f"/{writer}/{i}?%(s)s",
                                      "HTTP/1.1", 200, 5, 10))
        if i == 1:
            stream += frame(b"")  # undecodable: skipped, the connection goes on
    stream += frame(log_record(4, now, 1000 + writer, writer, f"done {writer}"))
    with connect(path) as sock:
        sock.sendall(stream)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
