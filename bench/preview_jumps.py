#!/usr/bin/env python3
"""Times the preview's frame slider jumping across a long clip: the seconds
from asking for a frame's result to having its picture, for each jump in turn,
in one preview process (so a jump back is a jump back, not a fresh start).

    bench/preview_jumps.py VANTRELL CLIP SCRIPT FRAME...

Prints one line a jump: "FRAME SECONDS".
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'preview'))
from preview_support import Preview  # noqa: E402


def main():
    vantrell, clip, script, *frames = sys.argv[1:]
    with Preview(vantrell, ['-i', clip, script]) as p:
        # The page's first picture, as it shows when it opens.
        status, _, body = p.post('/api/render', {'script': script, 'frame': 0}, timeout=600)
        if status != 200:
            sys.exit(f'preview_jumps: frame 0: {status} {body[:200]!r}')
        for frame in frames:
            start = time.monotonic()
            status, _, body = p.post('/api/render', {'script': script, 'frame': int(frame)},
                                     timeout=600)
            took = time.monotonic() - start
            if status != 200:
                sys.exit(f'preview_jumps: frame {frame}: {status} {body[:200]!r}')
            print(frame, f'{took:.4f}')


if __name__ == '__main__':
    main()
