"""Runs `vantrell --preview` for the tests and talks to it over HTTP."""
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import time

URL_LINE = re.compile(r'http://(127\.0\.0\.[12]):(\d+)/\?token=([0-9a-f]{64})')


class Preview:
    """The program serving a preview; stopped with SIGINT, as Ctrl-C does."""

    def __init__(self, vantrell, args=(), stdin=None):
        self.vantrell = vantrell
        self.proc = subprocess.Popen([vantrell, '--preview', *args], stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = URL_LINE.search(line)
        if not m:
            self.proc.kill()
            raise AssertionError(f'no address in {line!r}: {self.proc.stderr.read()}')
        self.line = line
        self.url = m.group(0)
        self.host, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)

    def stop(self):
        """Ends the server with SIGINT; returns its exit status. What it
        printed after the address is kept in `printed`."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.printed = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def rss_kib(self):
        with open(f'/proc/{self.proc.pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        raise AssertionError('no VmRSS')

    def request(self, method, path, body=None, headers=None, token=True, host=None,
                timeout=30):
        """(status, headers as a dict of lower-case names, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            h = {'Host': host if host is not None else f'127.0.0.1:{self.port}'}
            if token is True:
                h['X-Vantrell-Token'] = self.token
            elif token:
                h['X-Vantrell-Token'] = token
            if body is not None:
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                h.setdefault('Content-Type', 'application/json')
                h['Content-Length'] = str(len(data))
            h.update(headers or {})
            for k, v in h.items():
                if v is not None:
                    conn.putheader(k, v)
            conn.endheaders(data if body is not None else None)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def post(self, path, body, **kw):
        return self.request('POST', path, body, **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_vantrell_output(vantrell, args, script):
    """The bytes `vantrell -o` writes for the arguments and script."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'out.y4m')
        r = subprocess.run([vantrell, *args, '--no-progress', '-o', out, script],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f'vantrell -o failed: {r.stderr}')
        with open(out, 'rb') as f:
            return f.read()


def make_clip(ffmpeg, path, size, frames, extra):
    subprocess.run([ffmpeg, '-v', 'error', '-y', '-f', 'lavfi', '-i',
                    f'testsrc2=size={size}:rate=25', '-frames:v', str(frames), *extra, path],
                   check=True, timeout=300)


def y4m_frames(data):
    """(header line, [frame bytes]) of a YUV4MPEG2 stream."""
    header, _, rest = data.partition(b'\n')
    fields = dict((f[0:1], f[1:]) for f in header.split()[1:])
    w, h = int(fields[b'W']), int(fields[b'H'])
    size = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    frames = []
    while rest:
        line, _, rest = rest.partition(b'\n')
        assert line.startswith(b'FRAME'), line
        frames.append(rest[:size])
        rest = rest[size:]
    return header, frames, w, h


def timed_wait(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
