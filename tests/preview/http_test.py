"""The preview server over HTTP: its guards, its limits, and frames equal
to what `vantrell -o` writes."""
import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from preview_support import (Preview, make_clip, make_green_screen_clip, run_vantrell_output,
                             timed_wait, y4m_frames)

VANTRELL = FFMPEG = None
SANITIZED = False
SCRIPT = 'Vantrell(81, 90, 240, 20, 10)'


class Guards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Preview(VANTRELL)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def expect_refused(self, status, headers, body, what):
        self.assertEqual(status, 403, what)
        self.assertEqual(body, b'', what)
        self.assertEqual(sorted(headers), ['connection', 'content-length'], what)

    def test_prints_one_loopback_address_with_a_fresh_token(self):
        self.assertRegex(self.p.line, r'^vantrell: preview at http://127\.0\.0\.1:\d+/\?token=')
        with Preview(VANTRELL) as other:
            self.assertNotEqual(other.token, self.p.token)
        # Listening on the loopback address only: the socket table holds
        # 127.0.0.1 for the port, never 0.0.0.0.
        local = set()
        for table in ('/proc/net/tcp', '/proc/net/tcp6'):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    addr, port = row.split()[1].split(':')
                    if int(port, 16) == self.p.port and row.split()[3] == '0A':
                        local.add(addr)
        self.assertEqual(local, {'0100007F'})

    def test_every_route_needs_the_token(self):
        routes = [('GET', '/', None), ('GET', '/page.js', None), ('GET', '/page.css', None),
                  ('GET', '/api/info', None), ('GET', '/nothing', None),
                  ('POST', '/api/render', {'script': SCRIPT, 'frame': 0}),
                  ('POST', '/api/source', {'frame': 0}),
                  ('POST', '/api/pick', {'frame': 0, 'x': 1, 'y': 1}),
                  ('POST', '/api/yuv', {'frame': 0, 'x': 1, 'y': 1}),
                  ('POST', '/api/region', {'frame': 0, 'x': 1, 'y': 1, 'width': 4, 'height': 4}),
                  ('POST', '/api/suggest', {'frame': 0}),
                  ('POST', '/api/suggest-clip', {}),
                  ('POST', '/api/strip', {'script': SCRIPT}),
                  ('POST', '/api/mask', {'script': SCRIPT, 'frame': 0})]
        t = self.p.token
        wrong = [None, '', t[:-1], t + '0', t[:-1] + ('1' if t[-1] == '0' else '0'), t.upper(),
                 'x' * 64, t * 2]
        for method, path, body in routes:
            for token in wrong:
                s, h, b = self.p.request(method, path, body, token=token or None)
                self.expect_refused(s, h, b, f'{method} {path} token {token!r}')
                # In the query as well as in the header.
                q = '&' if '?' in path else '?'
                s, h, b = self.p.request(method, f'{path}{q}token={token or ""}', body, token=None)
                self.expect_refused(s, h, b, f'{method} {path}?token={token!r}')
            s, _, _ = self.p.request(method, path, body)
            self.assertIn(s, (200, 404), f'{method} {path} with the token')
        s, _, _ = self.p.request('GET', f'/?token={t}', token=None)
        self.assertEqual(s, 200)

    def test_host_header_must_name_this_server(self):
        port = self.p.port
        for host in [f'evil.example:{port}', f'127.0.0.1:{port + 1}', '127.0.0.1', 'localhost',
                     f'127.0.0.2:{port}', f'localhost.evil.example:{port}', f'[::1]:{port}', '']:
            s, h, b = self.p.request('GET', '/', host=host)
            self.expect_refused(s, h, b, f'Host {host!r}')
        s, h, b = self.p.request('GET', '/', host=None, headers={'Host': None})
        # Host names are compared without regard to case.
        for host in [f'127.0.0.1:{port}', f'localhost:{port}', f'LOCALHOST:{port}',
                     f'LocalHost:{port}']:
            s, _, _ = self.p.request('GET', '/', host=host)
            self.assertEqual(s, 200, host)

    def test_no_cross_origin_access_and_state_changes_only_by_json_post(self):
        origin = {'Origin': 'http://evil.example'}
        for method, path, body in [('GET', '/api/info', None),
                                   ('POST', '/api/render', {'script': SCRIPT, 'frame': 0}),
                                   ('OPTIONS', '/api/render', None)]:
            s, h, _ = self.p.request(method, path, body, headers=origin)
            self.assertFalse([k for k in h if k.startswith('access-control')], (method, path, h))
        s, h, _ = self.p.request('GET', '/')
        self.assertIn("frame-ancestors 'none'", h['content-security-policy'])
        self.assertEqual(h['x-frame-options'], 'DENY')
        for path in ['/api/render', '/api/source', '/api/pick', '/api/parse']:
            s, _, _ = self.p.request('GET', path)
            self.assertIn(s, (404, 405), f'GET {path}')
        # A form post (what a page elsewhere could send without asking).
        s, _, b = self.p.post('/api/render', b'script=Vantrell(1,2,3,4,5)&frame=0',
                              headers={'Content-Type': 'application/x-www-form-urlencoded'})
        self.assertEqual(s, 400)
        self.assertIn(b'JSON', b)
        for body in [b'{', b'[]', b'{"script": 1}', b'{"script": "Vantrell(1,2,3,4,5)", "frame": 1.5}',
                     b'{"script": "Vantrell(1,2,3,4,5)", "frame": {"a": 1}}',
                     b'{"script": "a", "script": "b"}', b'{"": 1, "": 2}',
                     b'{"frame": 99999999999}', b'{"script": "Vantrell(1,2,3,4,5)", "frame": 1e999}']:
            s, _, b = self.p.post('/api/render', body)
            self.assertEqual(s, 400, body)
            error = json.loads(b)['error']
            self.assertTrue(error, body)
            # Nothing of the JSON library's own names in the words.
            self.assertNotIn('json.exception', error, body)

    def test_request_sizes_are_bounded(self):
        big = {'script': 'Vantrell(1, 2, 3, 4, 5)' + ' ' * 5000, 'frame': 0}
        s, _, _ = self.p.post('/api/render', big)
        self.assertEqual(s, 413)
        s, _, _ = self.p.request('GET', '/?' + 'a' * 10000)
        self.assertEqual(s, 414)
        s, _, _ = self.p.request('GET', '/', headers={'X-Long': 'b' * 10000})
        self.assertEqual(s, 431)
        s, _, _ = self.p.request('GET', '/api/info')
        self.assertEqual(s, 200)

    def test_no_file_named_in_a_request_is_opened(self):
        for path in ['/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/etc/passwd',
                     '/page.css/../../../etc/passwd', '/..%2f..%2fetc%2fpasswd', '//etc/passwd',
                     '/./page.js/../../../../etc/passwd', '/api/../../etc/passwd',
                     '/tools/vantrell/preview/page.js', '/proc/self/environ']:
            s, _, b = self.p.request('GET', path)
            self.assertEqual(s, 404, path)
            self.assertNotIn(b'root:', b, path)
        s, _, b = self.p.request('GET', '/?file=/etc/passwd')
        self.assertEqual(s, 200)
        self.assertNotIn(b'root:', b)
        s, _, b = self.p.post('/api/render', {'script': SCRIPT, 'frame': 0, 'input': '/etc/passwd'})
        self.assertEqual(s, 200)

    def test_errors_come_back_in_words(self):
        cases = [({'script': 'Vantrel(1, 2, 3, 4, 5)', 'frame': 0}, 422, 'unknown function'),
                 ({'script': 'Vantrell(1, 2, 3)', 'frame': 0}, 422, 'takes 5 arguments after the clip'),
                 ({'script': 'Vantrell(1, 2', 'frame': 0}, 422, 'column'),
                 ({'script': SCRIPT, 'frame': 100}, 422, 'past the end'),
                 ({'script': SCRIPT, 'frame': -1}, 422, 'does not exist'),
                 ({'script': '', 'frame': 0}, 422, 'column'),
                 ({'frame': 0}, 400, 'script'),
                 ({'script': SCRIPT}, 400, 'frame'),
                 ({'script': SCRIPT, 'frame': 0, 'format': 'png'}, 400, 'format')]
        for body, status, words in cases:
            s, h, b = self.p.post('/api/render', body)
            self.assertEqual(s, status, body)
            self.assertEqual(h['content-type'], 'application/json')
            self.assertIn(words, json.loads(b)['error'], body)
        # A frame before the first is not said to be past the end.
        for path in ['/api/source', '/api/pick', '/api/render']:
            s, _, b = self.p.post(path, {'script': SCRIPT, 'frame': -1, 'x': 0, 'y': 0})
            self.assertEqual((s, json.loads(b)['error']), (422, 'frame -1 does not exist'), path)
        for path, body in [('/api/pick', {'frame': 0, 'x': 640, 'y': 0}),
                           ('/api/region', {'frame': 0, 'x': 600, 'y': 0, 'width': 41, 'height': 4}),
                           ('/api/source', {'frame': 100})]:
            s, _, b = self.p.post(path, body)
            self.assertIn(s, (400, 422), path)
            self.assertTrue(json.loads(b)['error'])

    def test_a_request_overtaken_by_a_newer_one_of_its_page_is_dropped(self):
        body = {'script': SCRIPT, 'frame': 3, 'client': 'page-a'}
        s, _, _ = self.p.post('/api/render', {**body, 'generation': 5})
        self.assertEqual(s, 200)
        s, _, b = self.p.post('/api/render', {**body, 'generation': 4})
        self.assertEqual((s, json.loads(b)), (409, {'stale': True}))
        # Another page is not held back by it.
        s, _, _ = self.p.post('/api/render', {**body, 'client': 'page-b', 'generation': 1})
        self.assertEqual(s, 200)
        s, _, _ = self.p.post('/api/render', {**body, 'generation': 6})
        self.assertEqual(s, 200)

    def test_a_burst_of_requests_leaves_it_answering_in_bounded_memory(self):
        self.p.post('/api/render', {'script': SCRIPT, 'frame': 0})
        before = self.p.rss_kib()
        statuses, lock = [], threading.Lock()

        def one(i):
            try:
                kind = i % 4
                if kind == 0:
                    r = self.p.post('/api/render', {'script': SCRIPT, 'frame': i % 100,
                                                    'client': f'c{i % 50}', 'generation': i},
                                    timeout=60)
                elif kind == 1:
                    r = self.p.request('GET', '/', timeout=60)
                elif kind == 2:
                    r = self.p.request('GET', '/api/info', token='wrong', timeout=60)
                else:
                    r = self.p.post('/api/source', {'frame': (7 * i) % 100}, timeout=60)
                with lock:
                    statuses.append(r[0])
            except OSError as e:
                with lock:
                    statuses.append(type(e).__name__)

        # Half of the connections also send nothing at all for a while.
        idle = []
        for _ in range(100):
            s = socket.create_connection((self.p.host, self.p.port))
            idle.append(s)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(300)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for s in idle:
            s.close()
        self.assertEqual(len(statuses), 300)
        answered = [s for s in statuses if isinstance(s, int)]
        self.assertGreater(len(answered), 250, statuses)
        self.assertTrue(set(answered) <= {200, 403, 409}, set(answered))
        peak = self.p.rss_kib()
        self.assertLess(peak - before, 256 * 1024, f'RSS {before} -> {peak} KiB')
        start = time.monotonic()
        s, _, _ = self.p.request('GET', '/api/info', timeout=30)
        self.assertEqual(s, 200)
        self.assertLess(time.monotonic() - start, 10)
        print(f'\nburst: {len(answered)} of 300 answered; RSS {before} -> {peak} KiB',
              file=sys.stderr)


def raw_exchange(p, data, timeout=10):
    """Sends `data` (an iterable of bytes pieces) on a fresh connection from
    a thread of its own and returns (status, headers, body) of the answer.
    Sending stops at the first error, as a client's would once the server
    has closed."""
    s = socket.create_connection((p.host, p.port), timeout=timeout)

    def sender():
        try:
            for piece in data:
                s.sendall(piece)
        except OSError:
            pass

    t = threading.Thread(target=sender, daemon=True)
    t.start()
    try:
        answer = b''
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            answer += chunk
    finally:
        t.join(timeout)
        s.close()
    head, _, body = answer.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    status = int(lines[0].split()[1]) if lines[0].startswith('HTTP/') else None
    headers = {k.lower(): v.strip() for k, _, v in (l.partition(':') for l in lines[1:])}
    return status, headers, body


def pieces(head, total, size=1 << 16, byte=b'a'):
    """`head`, then `total` bytes in pieces of `size`."""
    yield head
    block = byte * size
    for _ in range(total // size):
        yield block


def chunked(body, size=4096):
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        yield b'%x\r\n%s\r\n' % (len(piece), piece)
    yield b'0\r\n\r\n'


class Limits(unittest.TestCase):
    """What a local process can send without the token, or with it, holds
    neither the memory nor the threads of the server."""

    @classmethod
    def setUpClass(cls):
        cls.p = Preview(VANTRELL)
        cls.p.post('/api/render', {'script': SCRIPT, 'frame': 0})

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def head(self, lines, token=True, method='GET', path='/api/info'):
        h = [f'{method} {path} HTTP/1.1', f'Host: 127.0.0.1:{self.p.port}']
        if token:
            h.append(f'X-Vantrell-Token: {self.p.token}')
        return ('\r\n'.join(h + lines) + '\r\n').encode()

    def assert_alive(self):
        s, _, b = self.p.request('GET', '/api/info', timeout=10)
        self.assertEqual(s, 200)
        self.assertIn(b'width', b)

    def test_an_oversized_head_is_refused_at_its_limit(self):
        mib = 1 << 20
        cases = [
            ('a header line of 16 MiB', pieces(self.head([]) + b'X-Long: ', 16 * mib), 431),
            ('a request line of 16 MiB', pieces(b'GET /', 16 * mib), 414),
            ('5000 header lines', [self.head([f'X-{i}: {i}' for i in range(5000)]) + b'\r\n'],
             431),
            ('a head of 40 KiB in 10 lines',
             [self.head([f'X-{i}: {"c" * 4000}' for i in range(10)]) + b'\r\n'], 431),
            ('a trailer of 16 MiB', pieces(self.head(['Transfer-Encoding: chunked'], method='POST',
                                                     path='/api/parse') + b'\r\n0\r\nX: ',
                                           16 * mib), 431),
        ]
        for what, data, status in cases:
            before = self.p.rss_kib()
            s, _, _ = raw_exchange(self.p, data)
            after = self.p.rss_kib()
            self.assertEqual(s, status, what)
            self.assertLess(after - before, 4 * 1024, f'{what}: RSS {before} -> {after} KiB')
            self.assert_alive()

    def test_a_body_past_the_limit_is_refused_whatever_its_framing(self):
        mib = 1 << 20
        big = json.dumps({'script': 'Osmerin(1, 2, 3, 4, 5)' + '.F()' * 70000}).encode()
        post = self.head(['Content-Type: application/json', 'Transfer-Encoding: chunked'],
                         method='POST', path='/api/parse') + b'\r\n'
        cases = [
            ('a chunked body of 64 MiB', pieces(post + b'4000000\r\n', 64 * mib), 413),
            ('chunks of 1 MiB each', (post + b'%x\r\n' % mib + b'a' * mib + b'\r\n'
                                      for _ in range(64)), 413),
            ('a chunked script of 70000 calls', [post, *chunked(big)], 413),
            ('a Content-Length of 1 GiB', pieces(self.head(['Content-Length: 1073741824'],
                                                           method='POST',
                                                           path='/api/parse') + b'\r\n',
                                                 16 * mib), 413),
            ('chunk framing of one byte each', [post, b'1\r\na\r\n' * 4000, b'0\r\n\r\n'], 413),
        ]
        for what, data, status in cases:
            before = self.p.rss_kib()
            s, _, b = raw_exchange(self.p, data)
            after = self.p.rss_kib()
            self.assertEqual(s, status, what)
            self.assertIn(b'error', b, what)
            # A sanitizer's allocator holds the freed read buffers back
            # (ASan: 15 MiB after the 64 MiB body), so the bound is for the
            # plain build, where what was buffered shows.
            if not SANITIZED:
                self.assertLess(after - before, 4 * 1024, f'{what}: RSS {before} -> {after} KiB')
            self.assert_alive()

    def test_chunked_bodies_within_the_limit_are_read_whole(self):
        calls = 'F()' + '.F()' * 999
        cases = [
            ({'script': SCRIPT}, 200, b'"Vantrell"'),
            ({'script': calls}, 422, b'the script has 1000 calls; at most 256 are taken'),
        ]
        for body, status, words in cases:
            data = json.dumps(body).encode()
            self.assertLess(len(data), 4096)
            # Chunks of 7 bytes: framing of 3 KiB beside the body.
            for size in (7, 100, 4096):
                head = self.head(['Content-Type: application/json', 'Transfer-Encoding: chunked'],
                                 method='POST', path='/api/parse') + b'\r\n'
                s, _, b = raw_exchange(self.p, [head + b''.join(chunked(data, size))])
                self.assertEqual(s, status, (words, size))
                self.assertIn(words, b, (words, size))
        # The longest chain of real calls a body can hold renders.
        chain = '.'.join(['Osmerin(126, 128, 128, 60, 40)'] * 130)
        s, h, b = self.p.post('/api/render', {'script': chain, 'frame': 0})
        self.assertEqual((s, h['content-type']), (200, 'image/jpeg'))
        self.assert_alive()

    def test_malformed_framing_is_refused(self):
        post = ['Content-Type: application/json']
        body = b'{"script": "F()"}'
        cases = [
            ('a length and chunks', post + ['Content-Length: 17', 'Transfer-Encoding: chunked'],
             b'11\r\n' + body + b'\r\n0\r\n\r\n', 400),
            ('two lengths', post + ['Content-Length: 17', 'Content-Length: 18'], body, 400),
            ('a signed length', post + ['Content-Length: +17'], body, 400),
            ('a gzip transfer coding', post + ['Transfer-Encoding: gzip, chunked'], body, 501),
            ('a gzip content coding', post + ['Content-Length: 17', 'Content-Encoding: gzip'], body,
             415),
            ('a chunk size not in hex', post + ['Transfer-Encoding: chunked'],
             b'zz\r\n' + body + b'\r\n0\r\n\r\n', 400),
            ('a chunk longer than it says', post + ['Transfer-Encoding: chunked'],
             b'2\r\nabc\r\n0\r\n\r\n', 400),
            ('an unknown expectation', post + ['Content-Length: 17', 'Expect: magic'], body, 417),
            ('a folded header line', post + ['Content-Length: 17', ' folded'], body, 400),
            ('a header without a colon', post + ['Content-Length 17'], body, 400),
            ('two Host headers', post + ['Host: evil.example', 'Content-Length: 17'], body, 400),
            ('a body without a length', post, body, 411),
        ]
        for what, lines, data, status in cases:
            s, _, _ = raw_exchange(
                self.p, [self.head(lines, method='POST', path='/api/parse') + b'\r\n' + data])
            self.assertEqual(s, status, what)
        # Said as such, not as JSON that does not parse.
        s, _, b = raw_exchange(self.p, [self.head(post, method='POST', path='/api/parse') +
                                        b'\r\n' + body])
        self.assertEqual((s, json.loads(b)['error']),
                         (411, 'the body has no Content-Length and is not chunked'))
        for what, data, status in [
                ('lines ending in LF alone', b'GET /api/info HTTP/1.1\nHost: x\n\n', 400),
                ('a version of its own', b'GET / HTTP/2.0\r\n\r\n', 505),
                ('a request line of four words', b'GET / x HTTP/1.1\r\n\r\n', 400),
                ('a target that is not a path', b'GET http://x/ HTTP/1.1\r\n\r\n', 400),
                ('a NUL in a header', self.head(['X-A: a\x00b']) + b'\r\n', 400)]:
            s, _, _ = raw_exchange(self.p, [data])
            self.assertEqual(s, status, what)
        self.assert_alive()

    def test_the_token_is_checked_before_the_body_is_read(self):
        # The head alone is sent; the answer comes without the body.
        for lines in (['Content-Length: 1073741824'], ['Transfer-Encoding: chunked'],
                      ['Content-Length: 1073741824', 'Expect: 100-continue']):
            s, _, _ = raw_exchange(
                self.p, [self.head(['Content-Type: application/json'] + lines, token=False,
                                   method='POST', path='/api/parse') + b'\r\n'])
            self.assertEqual(s, 403, lines)
        # With the token, a client that waits is told to send.
        with socket.create_connection((self.p.host, self.p.port), timeout=10) as c:
            body = json.dumps({'script': SCRIPT}).encode()
            c.sendall(self.head(['Content-Type: application/json', 'Expect: 100-continue',
                                 f'Content-Length: {len(body)}'], method='POST',
                                path='/api/parse') + b'\r\n')
            self.assertEqual(c.recv(100), b'HTTP/1.1 100 Continue\r\n\r\n')
            c.sendall(body)
            answer = b''
            while chunk := c.recv(65536):
                answer += chunk
            self.assertTrue(answer.startswith(b'HTTP/1.1 200 OK\r\n'), answer[:100])
            self.assertIn(b'"Vantrell"', answer)

    def test_slow_connections_on_every_worker_leave_requests_answered(self):
        # Twice as many connections as worker threads, each sending a byte
        # of its head every half second.
        drips = [socket.create_connection((self.p.host, self.p.port)) for _ in range(32)]
        head = self.head(['X-Slow: ' + 'x' * 100])
        stop = threading.Event()
        closed = set()

        def drip():
            for i in range(len(head)):
                for n, d in enumerate(drips):
                    if n in closed:
                        continue
                    try:
                        d.sendall(head[i:i + 1])
                    except OSError:
                        closed.add(n)
                if stop.wait(0.5) or len(closed) == len(drips):
                    return

        t = threading.Thread(target=drip, daemon=True)
        t.start()
        try:
            time.sleep(1)
            for _ in range(3):
                s, _, _ = self.p.request('GET', '/api/info', timeout=3)
                self.assertEqual(s, 200)
            s, _, _ = self.p.post('/api/render', {'script': SCRIPT, 'frame': 1}, timeout=3)
            self.assertEqual(s, 200)
            # Not one of them gets its request in: each is dropped, though
            # it keeps sending.
            for d in drips:
                d.settimeout(10)
                try:
                    self.assertEqual(d.recv(100), b'')
                except ConnectionResetError:
                    pass
        finally:
            stop.set()
            t.join(10)
            for d in drips:
                d.close()
        self.assert_alive()

    def test_hundreds_of_idle_connections_leave_requests_answered(self):
        fds = lambda: len(os.listdir(f'/proc/{self.p.proc.pid}/fd'))
        before = fds()
        idle = []
        try:
            for _ in range(600):
                idle.append(socket.create_connection((self.p.host, self.p.port)))
            s, _, _ = self.p.request('GET', '/api/info', timeout=3)
            self.assertEqual(s, 200)
            s, _, _ = self.p.request('GET', '/', timeout=3)
            self.assertEqual(s, 200)
            # The server holds at most its limit of them (128).
            self.assertLessEqual(fds() - before, 128)
        finally:
            for c in idle:
                c.close()
        self.assert_alive()

    def test_a_page_file_is_sent_whole_whatever_the_range_asked(self):
        _, h, whole = self.p.request('GET', '/page.js')
        many = 'bytes=' + ','.join(['0-'] * 2700)
        self.assertLess(len(many), 8192)
        for ranges in ['bytes=0-9', 'bytes=0-0,2-2,4-4', many, 'bytes=99999999-', 'lines=1-2']:
            s, rh, b = self.p.request('GET', '/page.js', headers={'Range': ranges})
            self.assertEqual((s, rh['content-type'], b), (200, h['content-type'], whole), ranges)
            self.assertNotIn('content-range', rh, ranges)

    def test_only_the_json_content_type_is_taken(self):
        for content_type, status in [('application/json', 200),
                                     ('application/json; charset=utf-8', 200),
                                     ('application/json;charset=utf-8', 200),
                                     ('application/json ; charset=utf-8', 200),
                                     ('Application/JSON', 200),
                                     ('APPLICATION/JSON; charset=UTF-8', 200),
                                     ('application/jsonx', 400),
                                     ('application/json5', 400),
                                     ('application/json-seq', 400),
                                     ('application/json+x; charset=utf-8', 400),
                                     ('application/jso', 400),
                                     ('text/plain', 400),
                                     ('', 400)]:
            s, _, b = self.p.post('/api/parse', {'script': SCRIPT},
                                  headers={'Content-Type': content_type})
            self.assertEqual(s, status, content_type)
            if status == 400:
                self.assertIn(b'Content-Type: application/json', b, content_type)


class Memory(unittest.TestCase):
    def test_memory_of_a_spike_of_renders_is_given_back(self):
        if SANITIZED:
            self.skipTest("the sanitizer's allocator holds freed memory back on purpose")
        with tempfile.TemporaryDirectory() as d:
            clip = os.path.join(d, 'big.y4m')
            make_clip(FFMPEG, clip, '1920x1080', 10, ['-pix_fmt', 'yuv420p'])
            with Preview(VANTRELL, ['-i', clip]) as p:
                script = 'Osmerin(81, 90, 240, 20, 10).Vantrell(81, 90, 240, 20, 10)'

                def render(i):
                    s, _, _ = p.post('/api/render', {'script': script, 'frame': i % 10,
                                                     'format': ('jpeg', 'y4m')[i % 2]},
                                     timeout=120)
                    self.assertEqual(s, 200)

                # One request at a time: what the frames in use and the
                # source need.
                for i in range(20):
                    render(i)
                steady = p.rss_kib()
                # Many at once on the server's threads: the frames of each
                # answer (3 MB each) are freed once it is sent.
                for _ in range(2):
                    threads = [threading.Thread(target=render, args=(i,)) for i in range(48)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(120)
                    timed_wait(lambda: p.rss_kib() - steady < 16 * 1024, 2)
                    after = p.rss_kib()
                    self.assertLess(after - steady, 16 * 1024, f'RSS {steady} -> {after} KiB')


class Frames(unittest.TestCase):
    """Preview frames against `vantrell -o` for the same script and frame."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.clips = {}
        for name, size, extra in [('intra.y4m', '96x64', ['-pix_fmt', 'yuv420p']),
                                  ('odd.y4m', '66x50', ['-vf', 'scale=33:17', '-pix_fmt',
                                                        'yuv420p']),
                                  ('gop.mp4', '96x64', ['-pix_fmt', 'yuv420p', '-c:v', 'mpeg4',
                                                        '-g', '12', '-q:v', '4']),
                                  ('bframes.mkv', '96x64', ['-pix_fmt', 'yuv420p', '-c:v',
                                                            'libx264', '-threads', '1',
                                                            '-x264-params', 'keyint=10:bframes=3'])]:
            path = os.path.join(cls.dir, name)
            make_clip(FFMPEG, path, size, 30, extra)
            cls.clips[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_preview_frames_equal_the_command_line_output(self):
        scripts = ['Vantrell(81, 90, 240, 40, 30)', 'Osmerin(126, 128, 128, 60, 40)',
                   'RGBOsmerin($FFFF00, 50, 40).Vantrell(210, 16, 146, 30, 30)',
                   'osmerin(180, 60, 180, 90, 90).Osmerin(0x7e, 128, $80, 256, 0)']
        for clip in [None, *self.clips]:
            args = ['-i', self.clips[clip]] if clip else []
            with Preview(VANTRELL, args) as p:
                # Frames out of order: back across keyframes, the same again, on.
                for frame in [7, 2, 2, 19, 11]:
                    for script in scripts:
                        what = f'{clip or "sample"} frame {frame} {script}'
                        s, h, got = p.post('/api/render', {'script': script, 'frame': frame,
                                                           'format': 'y4m'})
                        self.assertEqual(s, 200, what)
                        want = run_vantrell_output(
                            VANTRELL, [*args, '--start', str(frame), '--end', str(frame)], script)
                        self.assertEqual(got, want, what)
                s, h, jpeg = p.post('/api/render', {'script': scripts[1], 'frame': 1})
                self.assertEqual((s, h['content-type'], jpeg[:2]), (200, 'image/jpeg', b'\xff\xd8'))

    def test_picks_read_the_source_and_match_the_command_line(self):
        clip = self.clips['intra.y4m']
        with open(clip, 'rb') as f:
            header, frames, w, h = y4m_frames(f.read())
        with Preview(VANTRELL, ['-i', clip]) as p:
            for frame, x, y in [(0, 0, 0), (5, 95, 63), (5, 33, 20), (29, 10, 41)]:
                s, _, b = p.post('/api/pick', {'frame': frame, 'x': x, 'y': y})
                self.assertEqual(s, 200)
                got = json.loads(b)
                planes = frames[frame]
                cw = (w + 1) // 2
                c = (y // 2) * cw + x // 2
                self.assertEqual((got['y'], got['u'], got['v']),
                                 (planes[y * w + x], planes[w * h + c],
                                  planes[w * h + cw * ((h + 1) // 2) + c]), (frame, x, y))
                self.assertIn('rgb', got)

            # The rectangle's own call is --pick's first; the drag's call, the
            # last, keys the backdrop of its colour (see ClipSuggestion).
            def rectangle_call(args):
                r = subprocess.run([VANTRELL, '-i', clip, *args], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                return re.findall(r'Vantrell\((\d+), (\d+), (\d+), (\d+), (\d+)\)', r.stdout)[0]

            for frame, rect in [(0, (10, 10, 20, 12)), (4, (0, 0, 96, 64))]:
                s, _, b = p.post('/api/region', {'frame': frame, 'x': rect[0], 'y': rect[1],
                                                 'width': rect[2], 'height': rect[3]})
                self.assertEqual(s, 200)
                got = json.loads(b)['rectangle']
                self.assertEqual(
                    call_fields(got['key']),
                    rectangle_call(['--frame', str(frame), '--pick', ','.join(map(str, rect))]))
                self.assertEqual(got['stats']['pixels'], rect[2] * rect[3])
                st = got['stats']['y']
                self.assertTrue(st['min'] <= st['p1'] <= st['median'] <= st['p99'] <= st['max'])

        with Preview(VANTRELL) as p:
            s, _, b = p.post('/api/suggest', {'frame': 3})
            got = json.loads(b)
            self.assertTrue(got['found'])
            k = got['key']
            self.assertEqual(
                tuple(str(k[n]) for n in ['y', 'u', 'v', 'lumaTolerance', 'chromaTolerance']),
                last_call_sample(['--frame', '3', '--suggest-key']))
            self.assertGreater(got['keyedFraction'], 0.5)

    def test_keyed_fraction_of_the_selected_call(self):
        with Preview(VANTRELL) as p:
            for script, selected, want in [('Vantrell(1, 2, 3, 256, 256)', 0, 1.0),
                                           ('Vantrell(1, 2, 3, 0, 256)', 0, 0.0),
                                           ('Osmerin(1, 2, 3, 0, 0).Vantrell(1, 2, 3, 256, 256)', 1,
                                            1.0),
                                           ('RGBOsmerin(0, 256, 256)', 0, 1.0)]:
                s, h, _ = p.post('/api/render', {'script': script, 'frame': 0,
                                                 'selected': selected})
                self.assertEqual(s, 200)
                self.assertAlmostEqual(float(h['x-keyed-fraction']), want, msg=script)
            # A suggested key keys about what the suggestion says.
            k = json.loads(p.post('/api/suggest', {'frame': 0})[2])
            c = k['key']
            script = (f"Vantrell({c['y']}, {c['u']}, {c['v']}, {c['lumaTolerance']}, "
                      f"{c['chromaTolerance']})")
            _, h, _ = p.post('/api/render', {'script': script, 'frame': 0})
            self.assertAlmostEqual(float(h['x-keyed-fraction']), k['keyedFraction'], places=5)
            s, info_h, info = p.request('GET', '/api/info')
            self.assertEqual(json.loads(info)['script'], script)


    def test_the_render_says_what_the_filters_make_of_values_taken_in_part(self):
        with Preview(VANTRELL) as p:
            for script, notes in [
                    ('Vantrell(96, 255, 92, 256, 0)', []),
                    ('Osmerin(1, 2, 3, 4, 5).Vantrell(96, 311, 92, 47, -18)',
                     [(1, 1, 311, 55), (1, 4, -18, 0)]),
                    ('RGBOsmerin(-1, 10, 300)', [(0, 0, -1, 0), (0, 2, 300, 256)])]:
                for fmt in ['jpeg', 'y4m']:
                    s, h, _ = p.post('/api/render', {'script': script, 'frame': 0,
                                                     'format': fmt})
                    self.assertEqual(s, 200)
                    got = json.loads(h['x-value-notes'])
                    self.assertEqual([(n['call'], n['argument'], n['value'], n['used'])
                                      for n in got], notes, script)
                # The same words the command line says.
                r = subprocess.run([VANTRELL, '--end', '0', script], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, ''.join(f"vantrell: note: {n['text']}\n"
                                                   for n in got))

    def test_without_a_backdrop_the_page_is_told_why_its_key_is_a_stand_in(self):
        # The bars of intra.y4m have no colour of most of the frame.
        note = ('no dominant backdrop colour in frame 0 to suggest a key from, so the script '
                'starts from a stand-in key: drag a rectangle over the backdrop to pick its key')
        for args, script, told in [(['-i', self.clips['intra.y4m']], SCRIPT, note),
                                   (['-i', self.clips['intra.y4m'], 'Osmerin(1, 2, 3, 4, 5)'],
                                    'Osmerin(1, 2, 3, 4, 5)', None),
                                   ([], None, None)]:
            with Preview(VANTRELL, args) as p:
                info = json.loads(p.request('GET', '/api/info')[2])
                if script:
                    self.assertEqual(info['script'], script, args)
                self.assertEqual(info.get('scriptNote'), told, args)

    def test_a_clip_the_filters_refuse_ends_the_program_before_a_server_starts(self):
        palette = os.path.join(self.dir, 'palette.png')
        subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i',
                        'color=c=green:s=32x32', '-frames:v', '1', '-pix_fmt', 'pal8', palette],
                       check=True)
        r = subprocess.run([VANTRELL, '--preview', '-i', palette], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, '')
        self.assertEqual(r.stderr,
                         f"vantrell: '{palette}' has pixel format pal8, which cannot be converted "
                         "to 8-bit planar 4:2:0 as it is read; convert it first, e.g. ffmpeg -i IN "
                         "-pix_fmt yuv420p OUT.y4m\n")


class Readout(unittest.TestCase):
    def test_yuv_under_the_pointer_is_the_picks_without_rgb(self):
        with Preview(VANTRELL) as p:
            info = json.loads(p.request('GET', '/api/info')[2])
            w, h = info['width'], info['height']
            for frame, x, y in [(0, 0, 0), (3, w - 1, h - 1), (3, w // 2 + 1, h // 3), (9, 5, 7)]:
                s, _, b = p.post('/api/yuv', {'frame': frame, 'x': x, 'y': y})
                self.assertEqual(s, 200)
                got = json.loads(b)
                picked = json.loads(p.post('/api/pick', {'frame': frame, 'x': x, 'y': y})[2])
                self.assertEqual(got, {k: picked[k] for k in 'yuv'}, (frame, x, y))
            for x, y in [(-1, 0), (0, -1), (w, 0), (0, h)]:
                s, _, b = p.post('/api/yuv', {'frame': 0, 'x': x, 'y': y})
                self.assertEqual((s, json.loads(b)['error']), (400, 'the point is outside the frame'))
            s, _, b = p.post('/api/yuv', {'frame': 0, 'x': 1})
            self.assertEqual(s, 400, b)


def last_call_sample(args):
    r = subprocess.run([VANTRELL, *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return re.findall(r'Vantrell\((\d+), (\d+), (\d+), (\d+), (\d+)\)', r.stdout)[-1]


def strip_until_done(p, body, timeout=120):
    """The strip's answer once its job has ended."""
    end = time.monotonic() + timeout
    while True:
        s, _, b = p.post('/api/strip', body)
        assert s == 200, b
        got = json.loads(b)
        if got['state'] != 'running' or time.monotonic() > end:
            return got
        time.sleep(0.02)


class Strip(unittest.TestCase):
    """The share keyed across the clip, and the mask the composite takes."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        # A backdrop whose light fades over the clip behind a still subject,
        # coded with keyframes every 12 frames, so the samples are reached by
        # seeks and the share keyed falls along the clip.
        cls.drift = os.path.join(cls.dir, 'drift.mp4')
        subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i',
                        'color=c=0x20c040:s=96x64:r=25:d=4.8,fade=out:st=0.4:d=4,'
                        'drawbox=x=30:y=10:w=30:h=40:c=0xc03030:t=fill',
                        '-pix_fmt', 'yuv420p', '-c:v', 'mpeg4', '-g', '12', '-q:v', '2',
                        cls.drift], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_strip_values_are_the_share_of_each_frame_rendered_alone(self):
        with Preview(VANTRELL, ['-i', self.drift]) as p:
            info = json.loads(p.request('GET', '/api/info')[2])
            self.assertEqual((info['frames'], info['framesKnown']), (120, True))
            k = json.loads(p.post('/api/pick', {'frame': 0, 'x': 2, 'y': 2})[2])
            key = f"{k['y']}, {k['u']}, {k['v']}"
            for script, selected in [(f'Vantrell({key}, 30, 12)', 0),
                                     (f'Osmerin({key}, 40, 20).Vantrell({key}, 30, 12)', 1),
                                     (f'Vantrell({key}, 30, 12).Osmerin({key}, 40, 20)', 1),
                                     (f"RGBOsmerin(${k['rgb']:06X}, 40, 20)", 0)]:
                # The picture the page is on stays as it was around the strip.
                before = p.post('/api/render', {'script': script, 'frame': 5, 'format': 'y4m'})
                got = strip_until_done(p, {'script': script, 'selected': selected})
                self.assertEqual((got['state'], got['call'], got['done'], got['samples']),
                                 ('done', selected, 48, 48), script)
                self.assertEqual(got['frames'], [i * 119 // 47 for i in range(48)])
                for frame, keyed in zip(got['frames'], got['keyed']):
                    s, h, _ = p.post('/api/render', {'script': script, 'frame': frame,
                                                     'selected': selected})
                    self.assertEqual(s, 200)
                    self.assertEqual(keyed, float(h['x-keyed-fraction']), (script, frame))
                after = p.post('/api/render', {'script': script, 'frame': 5, 'format': 'y4m'})
                self.assertEqual(before, after, script)
                if selected == 0 and script.startswith('Vantrell'):
                    # The light fading keys less and less of the frame.
                    self.assertGreater(got['keyed'][0], 0.6)
                    self.assertLess(got['keyed'][-1], 0.1)
            # A selected call that is no key call has no strip.
            got = strip_until_done(p, {'script': 'Vantrell(1, 2, 3, 4, 5)', 'selected': 3})
            self.assertEqual(got, {'state': 'none', 'call': 3})

    def test_a_new_script_stops_the_strip_of_the_one_before(self):
        # 160 snaps of every sample of a 720p frame: a job of a third of a
        # second or more, replaced at once.
        clip = os.path.join(self.dir, 'hd.mp4')
        make_clip(FFMPEG, clip, '1280x720', 60, ['-pix_fmt', 'yuv420p', '-c:v', 'mpeg4',
                                                 '-g', '12'])
        slow = '.'.join(['Osmerin(1,1,1,256,256)'] * 160) + '.Vantrell(99, 110, 82, 24, 14)'
        fast = 'Vantrell(99, 110, 82, 24, 14)'
        with Preview(VANTRELL, ['-i', clip]) as p:
            body = {'script': slow, 'selected': 160}
            first = json.loads(p.post('/api/strip', body)[2])
            self.assertEqual((first['state'], first['done'], first['samples']), ('running', 0, 48))
            self.assertNotIn('replaced', first)
            s, _, b = p.post('/api/strip', {'script': fast, 'selected': 0})
            replacing = json.loads(b)
            self.assertEqual(s, 200)
            self.assertEqual(replacing['state'], 'running')
            self.assertEqual(replacing['replaced']['samples'], 48)
            self.assertLess(replacing['replaced']['done'], 48)
            got = strip_until_done(p, {'script': fast, 'selected': 0})
            self.assertEqual((got['state'], got['done']), ('done', 48))
            self.assertNotIn('replaced', got)
            for frame, keyed in list(zip(got['frames'], got['keyed']))[::12]:
                _, h, _ = p.post('/api/render', {'script': fast, 'frame': frame})
                self.assertEqual(keyed, float(h['x-keyed-fraction']), frame)
            # The same calls written otherwise are the same job.
            again = json.loads(p.post('/api/strip', {'script': ' vantrell(99,110,82,24,14) ',
                                                     'selected': 0})[2])
            self.assertEqual((again['state'], again['done']), ('done', 48))
            # The stopped script, asked for again, starts over.
            restarted = json.loads(p.post('/api/strip', body)[2])
            self.assertEqual(restarted['replaced'], {'done': 48, 'samples': 48})
            self.assertLess(restarted['done'], 48)
            # Refused scripts are told as the renders tell them.
            s, _, b = p.post('/api/strip', {'script': 'Vantrel(1, 2, 3, 4, 5)'})
            self.assertEqual(s, 422)
            self.assertIn('unknown function', json.loads(b)['error'])

    def test_the_strip_goes_on_under_a_flood_of_source_frames(self):
        # Eight clients ask source frames of a 720p clip one after another,
        # at most 1000 each, so that one of them always waits for the render
        # slot; meanwhile a strip is started, replaced by another, and
        # followed to its end, which comes while the flood still runs.
        clip = os.path.join(self.dir, 'flood.mp4')
        make_clip(FFMPEG, clip, '1280x720', 60, ['-pix_fmt', 'yuv420p', '-c:v', 'mpeg4',
                                                 '-g', '12'])
        with Preview(VANTRELL, ['-i', clip]) as p:
            stop = threading.Event()
            statuses, lock = [], threading.Lock()

            def client(c):
                for i in range(1000):
                    if stop.is_set():
                        return
                    try:
                        s = p.post('/api/source', {'frame': (c * 17 + i * 7) % 60},
                                   timeout=60)[0]
                    except OSError as e:
                        s = type(e).__name__
                    with lock:
                        statuses.append(s)

            flood = [threading.Thread(target=client, args=(c,)) for c in range(8)]
            for t in flood:
                t.start()
            try:
                timed_wait(lambda: len(statuses) >= 40, 30)
                first = {'script': 'Vantrell(99, 110, 82, 24, 14)', 'selected': 0}
                self.assertEqual(json.loads(p.post('/api/strip', first, timeout=60)[2])['state'],
                                 'running')
                body = {'script': SCRIPT, 'selected': 0}
                replacing = json.loads(p.post('/api/strip', body, timeout=60)[2])
                self.assertEqual(replacing['replaced']['samples'], 48)
                got = strip_until_done(p, body, timeout=120)
                running = sum(t.is_alive() for t in flood)
            finally:
                stop.set()
                for t in flood:
                    t.join(120)
            self.assertEqual((got['state'], got['done']), ('done', 48))
            self.assertEqual(running, 8, f'the strip ended after {len(statuses)} requests')
            self.assertEqual(set(statuses), {200})

    def test_the_mask_a_composite_takes(self):
        with Preview(VANTRELL, ['-i', self.drift]) as p:
            k = json.loads(p.post('/api/pick', {'frame': 0, 'x': 2, 'y': 2})[2])
            mask = f"Vantrell({k['y']}, {k['u']}, {k['v']}, 30, 12)"
            snap = f"Osmerin({k['y']}, {k['u']}, {k['v']}, 20, 8)"
            for script, mask_part in [(mask, mask), (f'{snap}.{mask}', f'{snap}.{mask}'),
                                      (f'{mask}.Osmerin(1, 2, 3, 4, 5)', mask)]:
                for frame in (0, 10):
                    s, h, bits = p.post('/api/mask', {'script': script, 'frame': frame})
                    self.assertEqual((s, h['content-type']), (200, 'application/octet-stream'))
                    s, _, y4m = p.post('/api/render', {'script': mask_part, 'frame': frame,
                                                       'format': 'y4m'})
                    _, frames, w, h = y4m_frames(y4m)
                    want = bytearray((w * h + 7) // 8)
                    for i, v in enumerate(frames[0][:w * h]):
                        if v == 255:
                            want[i >> 3] |= 0x80 >> (i & 7)
                    self.assertTrue(bits == bytes(want), (script, frame))
                    # Both kinds of pixel are there to be told apart.
                    self.assertTrue(0 < sum(bin(b).count('1') for b in bits) < w * h,
                                    (script, frame))
            s, _, b = p.post('/api/mask', {'script': 'Osmerin(1, 2, 3, 4, 5)', 'frame': 0})
            self.assertEqual(s, 422)
            self.assertEqual(json.loads(b)['error'],
                             'the composite needs a mask call (Vantrell) in the script')

    def test_a_piped_clip_has_no_strip_and_a_length_found_by_reading(self):
        clip = os.path.join(self.dir, 'piped.y4m')
        make_clip(FFMPEG, clip, '96x64', 30, ['-pix_fmt', 'yuv420p'])
        cat = subprocess.Popen(['cat', clip], stdout=subprocess.PIPE)
        try:
            with Preview(VANTRELL, ['-i', '-'], stdin=cat.stdout) as p:
                info = lambda: json.loads(p.request('GET', '/api/info')[2])
                first = info()
                self.assertFalse(first['framesKnown'])
                self.assertLess(first['frames'], 30)
                seen = [first['frames']]
                for frame in range(30):
                    s, _, _ = p.post('/api/source', {'frame': frame})
                    self.assertEqual(s, 200, frame)
                    timed_wait(lambda: info()['frames'] > seen[-1] or info()['framesKnown'], 2)
                    now = info()
                    self.assertGreater(now['frames'], frame)
                    self.assertGreaterEqual(now['frames'], seen[-1])
                    seen.append(now['frames'])
                    if now['framesKnown']:
                        break
                # It grew with the frames read, and is known once the end is.
                self.assertGreater(len(set(seen)), 10, seen)
                self.assertTrue(timed_wait(lambda: info()['framesKnown'], 10))
                self.assertEqual(info()['frames'], 30)
                s, _, b = p.post('/api/strip', {'script': SCRIPT})
                self.assertEqual(json.loads(b), {
                    'state': 'unavailable',
                    'reason': 'the strip needs a clip that can be read again; this one is read '
                              'once, in order'})
        finally:
            cat.stdout.close()
            cat.wait()


def key_finding_text(args):
    """What `vantrell` prints for --pick or --suggest-key: the call it gives
    last, the frames it sampled, the worst of them, the frames its call fails
    and the parts of the clip one call keys."""
    r = subprocess.run([VANTRELL, *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = {'call': re.findall(r'Vantrell\((\d+), (\d+), (\d+), (\d+), (\d+)\)', r.stdout)[-1]}
    m = re.search(r'frames (\d+) to (\d+), (\d+) sampled', r.stdout)
    out['sampled'] = m and tuple(map(int, m.groups()))
    m = re.search(r'worst sampled frame (\d+): the call keys ([\d.]+%) of its backdrop', r.stdout)
    out['worst'] = m and (int(m.group(1)), m.group(2))
    m = re.search(r'; it fails frames (.*)\n', r.stdout)
    out['failed'] = m and re.findall(r'(\d+) \(([\d.]+%)\)', m.group(1))
    out['parts'] = [(int(a), int(b), call) for a, b, call in
                    re.findall(r'^  frames (\d+) to (\d+): (Vantrell\(.*\))$', r.stdout, re.M)]
    return out


def clip_suggestion_text(args):
    return key_finding_text([*args, '--suggest-key'])


def call_fields(k):
    """A key of an answer as the command line's call prints its numbers."""
    return tuple(str(k[n]) for n in ['y', 'u', 'v', 'lumaTolerance', 'chromaTolerance'])


def parts_of(got):
    """The parts of an answer as the command line prints them."""
    return [(p['first'], p['last'], 'Vantrell({}, {}, {}, {}, {})'.format(*call_fields(p['key'])))
            for p in got['parts']]


def region(p, frame, rect):
    """The answer to a drag of `rect` (x, y, width, height) on the frame."""
    s, _, b = p.post('/api/region', {'frame': frame, 'x': rect[0], 'y': rect[1],
                                     'width': rect[2], 'height': rect[3]}, timeout=120)
    assert s == 200, b
    return json.loads(b)


def percent_text(share):
    """A share as the command line prints it, rounded down."""
    return f'{math.floor(10000 * share) / 100:.2f}%'


class ClipSuggestion(unittest.TestCase):
    """The page's key for the whole clip: the command line's, on the same
    sampled frames, read with the preview's own clip."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.clips = {}
        for name, drift, extra in [('drift.mp4', 0.2, None),
                                   ('leaf.mp4', 0.5, (40, 200, 100, 40, '0x2C8E1D'))]:
            cls.clips[name] = os.path.join(cls.dir, name)
            make_green_screen_clip(FFMPEG, cls.clips[name], drift, extra)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def assertAnswersAsCommandLine(self, got, want, name):
        """The call over a range, its samples, worst frame, failed frames and
        parts, as the command line printed them (`want`)."""
        self.assertEqual(call_fields(got['key']), want['call'], name)
        self.assertEqual((got['first'], got['last'], got['samples']), want['sampled'], name)
        self.assertEqual((got['worst']['frame'], percent_text(got['worst']['backdropKeyed'])),
                         want['worst'], name)
        self.assertEqual([(str(f['frame']), percent_text(f['backdropKeyed']))
                          for f in got['failed']], want['failed'] or [], name)
        self.assertEqual(parts_of(got), want['parts'], name)

    def test_the_call_is_the_command_lines(self):
        # On the drifting light one call holds; with a leaf green on the figure
        # that the dark frames' backdrop reaches, none does, and the frames the
        # best fails are named alike.
        for name, holds in [('drift.mp4', True), ('leaf.mp4', False)]:
            clip = self.clips[name]
            want = clip_suggestion_text(['-i', clip])
            with Preview(VANTRELL, ['-i', clip]) as p:
                # A page's own render between, and the call asked twice: the same.
                self.assertEqual(p.post('/api/render', {'script': SCRIPT, 'frame': 30})[0], 200)
                answers = [p.post('/api/suggest-clip', {}, timeout=120) for _ in range(2)]
                one = json.loads(p.post('/api/suggest', {'frame': 0})[2])
            for s, _, b in answers:
                self.assertEqual(s, 200, b)
            got = json.loads(answers[0][2])
            self.assertEqual(got, json.loads(answers[1][2]), name)
            k = got['key']
            self.assertAnswersAsCommandLine(got, want, name)
            self.assertEqual((got['available'], got['found'], got['holds']), (True, True, holds),
                             name)
            self.assertEqual([p['call'] for p in got['parts']], [p[2] for p in want['parts']])
            self.assertEqual(bool(want['parts']), not holds, name)
            # The shown frame's own suggestion is another call.
            self.assertNotEqual(one['key'], k, name)
        self.assertEqual(got['missing'], [])

    def test_a_drag_keys_as_pick_does(self):
        # A rectangle of backdrop on frame 0: the drag's answer over the clip's
        # sampled frames is --pick's over the whole clip, parts and all.
        rect = (560, 10, 60, 40)
        for name in self.clips:
            clip = self.clips[name]
            want = key_finding_text(['-i', clip, '--pick', ','.join(map(str, rect))])
            with Preview(VANTRELL, ['-i', clip]) as p:
                got = region(p, 0, rect)
                # Frame 1 is not among the clip's samples: it is sampled too
                # (a clip of 48 that no one call keys is read whole anyway).
                other = region(p, 1, rect)
            self.assertAnswersAsCommandLine(got, want, name)
            self.assertNotEqual(call_fields(got['rectangle']['key']), want['call'], name)
            self.assertEqual(got['holds'], not want['parts'], name)
            self.assertNotIn('alone', got)
            self.assertEqual((other['first'], other['last'], other['samples']),
                             (0, 47, min(want['sampled'][2] + 1, 48)), name)

    def test_a_piped_clips_drag_keys_its_frame_alone(self):
        clip = os.path.join(self.dir, 'piped-drag.y4m')
        subprocess.run([FFMPEG, '-v', 'error', '-y', '-i', self.clips['drift.mp4'], clip],
                       check=True, timeout=60)
        rect = (560, 10, 60, 40)
        cat = subprocess.Popen(['cat', clip], stdout=subprocess.PIPE)
        try:
            with Preview(VANTRELL, ['-i', '-'], stdin=cat.stdout) as p:
                got = region(p, 3, rect)
        finally:
            cat.stdout.close()
            cat.wait()
        want = key_finding_text(['-i', self.clips['drift.mp4'], '--frame', '3', '--pick',
                                 ','.join(map(str, rect))])
        self.assertEqual(call_fields(got['key']), want['call'])
        self.assertEqual((got['first'], got['last'], got['samples']), (3, 3, 1))
        self.assertEqual(got['alone'], 'the key over the clip needs a clip that can be read '
                                       'again; this one is read once, in order')

    def test_a_piped_clip_has_none(self):
        clip = os.path.join(self.dir, 'piped.y4m')
        subprocess.run([FFMPEG, '-v', 'error', '-y', '-i', self.clips['drift.mp4'], clip],
                       check=True, timeout=60)
        cat = subprocess.Popen(['cat', clip], stdout=subprocess.PIPE)
        try:
            with Preview(VANTRELL, ['-i', '-'], stdin=cat.stdout) as p:
                s, _, b = p.post('/api/suggest-clip', {})
                self.assertEqual((s, json.loads(b)), (200, {
                    'available': False,
                    'reason': 'the suggestion for the clip needs a clip that can be read again; '
                              'this one is read once, in order'}))
                # The starting script is frame 0's own suggestion.
                info = json.loads(p.request('GET', '/api/info')[2])
                self.assertEqual(re.findall(r'Vantrell\((\d+), (\d+), (\d+), (\d+), (\d+)\)',
                                            info['script']),
                                 [last_call_sample(['-i', self.clips['drift.mp4'], '--frame', '0',
                                                    '--suggest-key'])])
                # The page's frames are still read.
                self.assertEqual(p.post('/api/source', {'frame': 3})[0], 200)
        finally:
            cat.stdout.close()
            cat.wait()


class Interrupt(unittest.TestCase):
    def test_ctrl_c_ends_it_with_status_130(self):
        p = Preview(VANTRELL)
        s, _, _ = p.request('GET', '/api/info')
        self.assertEqual(s, 200)
        self.assertEqual(p.stop(), 130)

    def test_ctrl_c_prints_the_last_script_rendered(self):
        good, later = 'Vantrell(81, 90, 240, 20, 10)', 'osmerin(1, 2, 3, 4, 5).Vantrell(9, 8, 7, 6, 5)'
        # Scripts that parse but fail to render, and requests that render nothing.
        failing = ['Vantrell(81, 90, 240, 20)', 'Nope(1)', 'Vantrell(1, 2, 3, 4, 5).Nope(1)']
        cases = [
            ('nothing rendered', [], ''),
            ('one render', [good], good + '\n'),
            ('the last of two', [good, later], later + '\n'),
            ('failures after it', [good, later, *failing], later + '\n'),
            ('failures alone', failing, ''),
        ]
        for what, scripts, want in cases:
            p = Preview(VANTRELL, [good])
            for script in scripts:
                s, _, b = p.post('/api/render', {'script': script, 'frame': 0})
                self.assertEqual(s, 422 if script in failing else 200, (what, script, b))
            # Neither parsing nor picking counts as a render.
            self.assertEqual(p.post('/api/parse', {'script': 'Osmerin(5, 5, 5, 5, 5)'})[0], 200)
            self.assertEqual(p.post('/api/pick', {'frame': 0, 'x': 3, 'y': 3})[0], 200)
            self.assertEqual(p.stop(), 130, what)
            self.assertEqual(p.printed, want, what)
        # On one line, whatever spacing the script came with.
        p = Preview(VANTRELL)
        self.assertEqual(p.post('/api/render', {'script': 'Vantrell(1,\n2, 3,\t4,\r\n5)',
                                                'frame': 0})[0], 200)
        p.stop()
        self.assertEqual(p.printed, 'Vantrell(1, 2, 3, 4,  5)\n')
        # The frames as Y4M count as well, and the script printed runs as it stands.
        p = Preview(VANTRELL)
        s, _, frame = p.post('/api/render', {'script': later, 'frame': 2, 'format': 'y4m'})
        self.assertEqual(s, 200)
        p.stop()
        self.assertEqual(frame, run_vantrell_output(VANTRELL, ['--start', '2', '--end', '2'],
                                                    p.printed.strip()))

    def test_on_a_terminal_the_script_starts_a_line_of_its_own(self):
        # After the terminal's "^C".
        master, slave = os.openpty()
        proc = subprocess.Popen([VANTRELL, '--preview'], stdout=slave, stderr=slave)
        os.close(slave)
        try:
            out = b''
            while b'\n' not in out:
                out += os.read(master, 4096)
            m = re.search(rb':(\d+)/\?token=([0-9a-f]{64})', out)
            p = Preview.__new__(Preview)  # its requests, on a process started here
            p.host, p.port, p.token = '127.0.0.1', int(m.group(1)), m.group(2).decode()
            self.assertEqual(p.post('/api/render', {'script': SCRIPT, 'frame': 0})[0], 200)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=10), 130)
            rest = out.split(b'\n', 1)[1]
            try:
                while True:
                    got = os.read(master, 4096)
                    if not got:
                        break
                    rest += got
            except OSError:  # the terminal's other end has closed
                pass
            self.assertEqual(rest, f'\r\n{SCRIPT}\r\n'.encode())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)

    def test_listen_and_port_options(self):
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            port = s.getsockname()[1]
        with Preview(VANTRELL, ['--port', str(port)]) as p:
            self.assertEqual(p.port, port)
            # Taken now: a second server says so in words.
            r = subprocess.run([VANTRELL, '--preview', '--port', str(port)], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f'cannot listen on 127.0.0.1:{port}: Address already in use', r.stderr)
        r = subprocess.run([VANTRELL, '--port', '8080', SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn('go with --preview', r.stderr)
        # A second loopback address, never every address: the page is served there,
        # by the name it prints, still behind the token, and not on 127.0.0.1.
        with Preview(VANTRELL, ['--listen', '127.0.0.2']) as p:
            self.assertEqual(p.host, '127.0.0.2', p.line)
            here = f'127.0.0.2:{p.port}'
            s, h, b = p.request('GET', '/', token=None, host=here)
            self.assertEqual((s, b), (403, b''))
            s, _, _ = p.request('GET', '/', host=here)
            self.assertEqual(s, 200)
            s, _, _ = p.request('GET', '/', host=f'127.0.0.3:{p.port}')
            self.assertEqual(s, 403)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(('127.0.0.1', p.port), timeout=5).close()


if __name__ == '__main__':
    ap = argparse.ArgumentParser()
    ap.add_argument('--vantrell', required=True)
    ap.add_argument('--ffmpeg', default='ffmpeg')
    ap.add_argument('--sanitized', action='store_true')
    a, rest = ap.parse_known_args()
    VANTRELL, FFMPEG, SANITIZED = a.vantrell, a.ffmpeg, a.sanitized
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
