"""A plain ICAP client for the benchmarks that compare answers byte for byte:
it sends a request as given and reads its answer to the end."""
import re
import socket


class client:
    """One connection at a time; reads each answer whole and keeps its bytes."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = b""

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _take_until(self, marker):
        while marker not in self.buf:
            self._recv()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def _take(self, n):
        while len(self.buf) < n:
            self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def exchange(self, request):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            self.buf = b""
        rest = None
        if isinstance(request, tuple):
            request, rest = request
        self.sock.sendall(request)
        answer = self._take_until(b"\r\n\r\n")
        if answer.startswith(b"ICAP/1.0 100 "):
            self.sock.sendall(rest)
            answer += self._take_until(b"\r\n\r\n")
        head = answer[answer.rfind(b"ICAP/1.0 "):]
        if b"\r\nConnection: close\r\n" in head:
            # The server closes after this answer: everything up to its end is the answer.
            while True:
                try:
                    self._recv()
                except EOFError:
                    break
            answer += self.buf
            self.sock.close()
            self.sock = None
            return answer
        enc = re.search(rb"\r\nEncapsulated: ([^\r]*)\r\n", head)
        if head.startswith(b"ICAP/1.0 200 ") and enc:
            parts = [p.strip().split(b"=") for p in enc.group(1).split(b",")]
            last_name, last_offset = parts[-1][0], int(parts[-1][1])
            answer += self._take(last_offset)
            if last_name != b"null-body":
                while True:
                    line = self._take_until(b"\r\n")
                    size = int(line.split(b";")[0], 16)
                    answer += line + self._take(size + 2)
                    if size == 0:
                        break
        return answer
