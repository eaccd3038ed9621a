#!/usr/bin/env python3
"""A bounded load on the preview server from 127.0.0.1: CLIENTS threads each
ask REQUESTS source frames, one after another, over frames spread across the
clip; then, with the same load running again, how long the strip of a script
takes to finish.

    bench/preview_load.py VANTRELL [CLIP] [--clients N] [--requests N] [--parse]
                          [--no-strip]

Prints the requests answered a second, and the strip's seconds under load.
With --parse the load is of script parses, which render nothing: the
server's own cost a request.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'preview'))
from preview_support import Preview  # noqa: E402


def flood(p, clients, requests, frames, stop=None, parse=False):
    """Runs the load; returns (answered, seconds)."""
    answered = [0] * clients

    def client(c):
        for i in range(requests):
            if stop is not None and stop.is_set():
                return
            if parse:
                s, _, _ = p.post('/api/parse', {'script': 'Vantrell(1, 2, 3, 4, 5)'}, timeout=120)
            else:
                s, _, _ = p.post('/api/source', {'frame': (c * 7 + i * 13) % frames},
                                 timeout=120)
            if s == 200:
                answered[c] += 1

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(answered), time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('vantrell')
    ap.add_argument('clip', nargs='?')
    ap.add_argument('--clients', type=int, default=8)
    ap.add_argument('--requests', type=int, default=200)
    ap.add_argument('--parse', action='store_true')
    ap.add_argument('--no-strip', action='store_true')
    a = ap.parse_args()
    with Preview(a.vantrell, ['-i', a.clip] if a.clip else []) as p:
        frames = json.loads(p.request('GET', '/api/info')[2])['frames']
        answered, took = flood(p, a.clients, a.requests, frames, parse=a.parse)
        print(f'{"parses" if a.parse else "source frames"}: {answered} of {a.clients * a.requests} answered in {took:.2f} s, '
              f'{answered / took:.0f} a second')
        if a.no_strip:
            return
        stop = threading.Event()
        load = threading.Thread(target=flood, args=(p, a.clients, a.requests, frames, stop))
        load.start()
        start = time.monotonic()
        body = {'script': 'Vantrell(81, 90, 240, 20, 10)', 'selected': 0}
        state = None
        while time.monotonic() - start < 120:
            got = json.loads(p.post('/api/strip', body, timeout=120)[2])
            state = got['state']
            if state != 'running':
                break
            time.sleep(0.02)
        strip = time.monotonic() - start
        stop.set()
        load.join()
        print(f'strip under load: {state} after {strip:.2f} s')


if __name__ == '__main__':
    main()
