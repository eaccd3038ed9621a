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
        # The address goes to standard error; standard output carries the
        # last script alone.
        line = self.proc.stderr.readline()
        m = URL_LINE.search(line)
        if not m:
            self.proc.kill()
            raise AssertionError(f'no address in {line!r}: {self.proc.stderr.read()}')
        self.line = line
        self.url = m.group(0)
        self.host, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)

    def stop(self):
        """Ends the server with SIGINT; returns its exit status. What it
        printed on standard output is kept in `printed`."""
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


def green_screen_graph(drift, extra=None):
    """A figure and a ball moving over a green backdrop lit with a gradient
    and a vignette, with camera noise, its light falling by `drift` over the
    clip's 2 s; `extra` one more patch (x, y, w, h, colour) on the figure."""
    light = (f'(0.85+0.15*X/W)*(1-0.3*(pow(X-W/2,2)+pow(Y-H/2,2))/(pow(W/2,2)+pow(H/2,2)))'
             f'*(1-{drift}*T/2)')
    boxes = [(40, 0, 100, 40, '0x3B2A20'), (40, 40, 100, 60, '0xE0AC69'),
             (20, 100, 140, 20, '0xE8D020'), (20, 120, 140, 120, '0x2040C0'),
             (160, 150, 40, 40, '0x556B2F'), (0, 180, 20, 60, '0x808080')]
    if extra:
        boxes.append(extra)
    colours = ''.join(f',drawbox=x={x}:y={y}:w={w}:h={h}:c={c}:t=fill' for x, y, w, h, c in boxes)
    alpha = ''.join(f',drawbox=x={x}:y={y}:w={w}:h={h}:c=white:t=fill' for x, y, w, h, _ in boxes)
    canvas = 'color=c=black:s=200x240:r=24:d=2'
    return (f"color=c=black:s=640x360:r=24:d=2,format=rgb24,geq=r='20*{light}':"
            f"g='177*{light}':b='64*{light}'[bg];{canvas}{colours},format=rgba[sc];"
            f"{canvas}{alpha},format=gray[sa];[sc][sa]alphamerge[s];"
            f"color=c=0xD02020:s=40x40:r=24:d=2[ball];[bg][s]overlay=x='40+300*t/2':y=80:"
            f"format=rgb[a];[a][ball]overlay=x='500-400*t/2':y='280-100*abs(sin(3*t))':"
            f"format=rgb,noise=alls=6:allf=t,format=yuv420p")


def make_green_screen_clip(ffmpeg, path, drift, extra=None):
    """The clip of green_screen_graph as H.264, 48 frames of 640x360, with a
    keyframe every 12, so that frames across it are reached by seeks."""
    subprocess.run([ffmpeg, '-v', 'error', '-y', '-filter_complex',
                    green_screen_graph(drift, extra), '-c:v', 'libx264', '-crf', '18', '-g', '12',
                    '-threads', '1', path], check=True, timeout=300)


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
