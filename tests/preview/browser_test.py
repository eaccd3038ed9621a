"""The preview page in a real browser (headless chromium): a slider move, a
pick at a point, a region, the script text, and the picture on screen equal
to the server's for the same script; the mask on the source's pixels, 1:1
and zoom, the controls in view at 1366x768, the keyboard, the readout under
the pointer, the names of the controls, and the page once the program has
ended; the strip of the share keyed and the composite view; pictures during a
drag on a 4K clip; the suggestion for a whole clip, the parts of one with no
one call, and a drag's call; a piped clip's length.
Prints how long moves took to reach the screen on a 1080p clip and how many
pictures a 4K drag showed, and saves screenshots in the build folder."""
import argparse
import subprocess
import base64
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.mouse_button import MouseButton
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from preview_support import (Preview, make_clip, make_green_screen_clip, run_vantrell_output,
                             y4m_frames)

# Far above the target; only a sanity bound, the figures are reported.
SANITY_MS = 2000


def fail(message):
    print(f'browser test: FAILED: {message}', file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', f'--user-data-dir={profile}', '--window-size=1600,1000']:
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def shown_result_bytes(driver):
    """The bytes of the picture on screen, fetched back from its blob URL."""
    data = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(document.getElementById('result').src).then((r) => r.arrayBuffer()).then((b) => {
          let s = '';
          for (const x of new Uint8Array(b)) s += String.fromCharCode(x);
          done(btoa(s));
        }, (e) => done('error: ' + e));""")
    if data.startswith('error: '):
        fail(f'cannot read the picture on screen back: {data}')
    return base64.b64decode(data)


def js(driver, expr):
    return driver.execute_script(f'return {expr};')


def wait_for(driver, expr, timeout=30, what=None):
    try:
        WebDriverWait(driver, timeout, poll_frequency=0.01).until(lambda d: js(d, expr))
    except Exception:
        message = js(driver, "document.getElementById('message').textContent")
        readout = js(driver, "document.getElementById('readout').textContent")
        fail(f'timed out waiting for {what or expr}; page says: {message!r}, {readout!r}')


def moves(driver, element, key, count, what):
    """Presses `key` on a slider `count` times, each time waiting for the
    picture; returns the milliseconds each took."""
    times = []
    for _ in range(count):
        before = js(driver, 'window.vantrell.timings.length')
        element.send_keys(key)
        wait_for(driver, f'window.vantrell.timings.length > {before}', what=f'a {what} move')
        t = js(driver, 'window.vantrell.timings[window.vantrell.timings.length - 1]')
        check(t['what'] == what, f'expected a {what} timing, got {t}')
        times.append(t['ms'])
    return times


def slider(driver, label):
    for el in driver.find_elements(By.CSS_SELECTOR, '#sliders label'):
        if el.text.strip().startswith(label):
            return el.find_element(By.CSS_SELECTOR, 'input[type=range]')
    fail(f'no slider {label}')


def key_of(clip, x, y):
    """'Y, U, V' of a pixel of the clip's first frame: the mask keys a colour
    of the clip itself, so that a wider tolerance shows."""
    with open(clip, 'rb') as f:
        _, frames, w, h = y4m_frames(f.read())
    f0, c = frames[0], (y // 2) * (w // 2) + x // 2
    return f'{f0[y * w + x]}, {f0[w * h + c]}, {f0[w * h + (w // 2) * (h // 2) + c]}'


def script_with(key, luma_tolerance, chroma_tolerance=8):
    return f'Osmerin(60, 100, 200, 10, 10).Vantrell({key}, {luma_tolerance}, {chroma_tolerance})'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--vantrell', required=True)
    ap.add_argument('--ffmpeg', default='ffmpeg')
    ap.add_argument('--out', required=True, help='folder for the screenshot')
    ap.add_argument('--chromium', default=os.environ.get('VANTRELL_CHROMIUM')
                    or shutil.which('chromium') or shutil.which('chromium-browser'))
    ap.add_argument('--chromedriver', default=os.environ.get('VANTRELL_CHROMEDRIVER')
                    or shutil.which('chromedriver'))
    a = ap.parse_args()
    check(a.chromium and a.chromedriver, 'chromium and chromedriver are needed on PATH')

    work = tempfile.mkdtemp()
    try:
        clip = os.path.join(work, 'hd.y4m')
        make_clip(a.ffmpeg, clip, '1920x1080', 12, ['-pix_fmt', 'yuv420p'])
        key = key_of(clip, 1500, 300)
        with Preview(a.vantrell, ['-i', clip, script_with(key, 3)]) as p:
            driver = browser(a.chromium, a.chromedriver, os.path.join(work, 'profile'))
            try:
                run(driver, p, a, clip, key)
                check_names(driver)
                check_alignment(driver)
                check_one_to_one(driver)
                check_controls_in_view(driver, a)
                check_pointer_and_region(driver, p)
                check_keyboard(driver, p)
                check_stopped(driver, p)
                other_clips(driver, a, work)
            finally:
                driver.quit()
    finally:
        shutil.rmtree(work)
    print('browser test: all checks passed')


def run(driver, p, a, clip, key):
    global P
    P = p
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first pictures')
    check(js(driver, "document.getElementById('script-text').value") == script_with(key, 3),
          'the script shown is not the one given')
    check(js(driver, "document.getElementById('result').naturalWidth") == 1920,
          'the result is not shown at the frame\'s real size')
    first = shown_result_bytes(driver)

    def server_jpeg(script, frame):
        s, _, body = p.post('/api/render', {'script': script, 'frame': frame})
        check(s == 200, f'server render failed: {body!r}')
        return body

    # Key sliders act on the selected call: the first one, Osmerin.
    driver.find_element(By.ID, 'call-select').send_keys('2')
    tol = slider(driver, 'Luma tolerance')
    slider_ms = moves(driver, tol, Keys.ARROW_RIGHT, 15, 'slider')
    want = script_with(key, 18)
    got = js(driver, "document.getElementById('script-text').value")
    check(got == want, f'script after the slider moves: {got!r}, want {want!r}')
    shown = js(driver, 'window.vantrell.shown.result')
    check(shown['script'] == want, f'the picture shown is of {shown["script"]!r}')
    after = shown_result_bytes(driver)
    check(after != first, 'the picture did not change with the slider')
    check(after == server_jpeg(want, 0), 'the picture on screen differs from the server\'s')

    # Frame slider, on an intra-coded source.
    frame_ms = moves(driver, driver.find_element(By.ID, 'frame-slider'), Keys.ARROW_RIGHT, 8,
                     'frame')
    check(js(driver, "document.getElementById('frame-number').value") == '8', 'frame number')

    # A click on the source picks the key at that point.
    img = driver.find_element(By.ID, 'source')
    before = shown_result_bytes(driver)
    ActionChains(driver).move_to_element_with_offset(img, -img.size['width'] // 4,
                                                     img.size['height'] // 5).click().perform()
    wait_for(driver, "window.vantrell.timings.at(-1).what === 'pick'", what='the pick')
    info = js(driver, "document.getElementById('pick-info').textContent")
    x, y = (int(v) for v in info[1:info.index(')')].split(', '))
    s, _, body = p.post('/api/pick', {'frame': 8, 'x': x, 'y': y})
    k = json.loads(body)
    script = js(driver, "document.getElementById('script-text').value")
    want = script_with(f"{k['y']}, {k['u']}, {k['v']}", 18)
    check(script == want, f'script after the pick: {script!r}, want {want!r}')
    picked = shown_result_bytes(driver)
    check(picked != before, 'the picture did not change with the pick')
    check(picked == server_jpeg(script, 8), 'the picked picture differs from the server\'s')
    check(js(driver, "document.getElementById('keyed').textContent").strip() != '',
          'no keyed fraction shown')

    # The script as copied gives on the command line the frame the server renders.
    s, _, exact = p.post('/api/render', {'script': script, 'frame': 8, 'format': 'y4m'})
    check(s == 200 and exact == run_vantrell_output(
        a.vantrell, ['-i', clip, '--start', '8', '--end', '8'], script),
        'the copied script gives other bytes on the command line')

    # A drag picks from a region, shows its statistics and keys its colour
    # over the clip's frames: the server's call for that rectangle.
    w, h = img.size['width'], img.size['height']
    ActionChains(driver).move_to_element_with_offset(img, w // 8, -h // 3).click_and_hold() \
        .move_by_offset(w // 10, h // 10).release().perform()
    wait_for(driver, "window.vantrell.timings.at(-1).what === 'region'", what='the region pick')
    check(js(driver, "!document.getElementById('region-stats').hidden"), 'no region statistics')
    info = js(driver, "document.getElementById('pick-info').textContent")
    rw, rh, rx, ry = (int(n) for n in re.match(r'region (\d+)x(\d+) at \((\d+), (\d+)\)',
                                                info).groups())
    check('; over the clip, 12 frames sampled from 0 to 11: ' in info, f'the drag says {info!r}')
    s, _, body = p.post('/api/region', {'frame': 8, 'x': rx, 'y': ry, 'width': rw, 'height': rh})
    k = json.loads(body)['key']
    want = script_with(f"{k['y']}, {k['u']}, {k['v']}", k['lumaTolerance'], k['chromaTolerance'])
    shown_script(driver, want, 'the drag')

    # The suggestion button.
    driver.find_element(By.ID, 'suggest').click()
    wait_for(driver, "document.getElementById('pick-info').textContent.startsWith('suggested')"
             " || document.getElementById('pick-info').textContent.startsWith('no dominant')",
             what='the suggestion')

    # A script that fails is told in words; the last picture stays, and the
    # boxes to copy from keep the last script that rendered.
    box = driver.find_element(By.ID, 'script-input')
    good = js(driver, "document.getElementById('script-text').value")
    good_command = js(driver, "document.getElementById('command-text').value")
    check(good in good_command, f'the command line {good_command!r} lacks {good!r}')
    for bad, says in [(good + '.Nope(1)', 'unknown function "Nope"'),
                      ('Vantrell(1, 2, 3)', 'Vantrell'),
                      ('Osmerin(1, 2, 3, 4, 5).Vantrell(1, 2, 3, 4, 5, 6)', 'Vantrell'),
                      ('Vantrell(1, 2', 'expected')]:
        box.send_keys(Keys.CONTROL, 'a')
        box.send_keys(bad)
        wait_for(driver, "!document.getElementById('message').hidden", what=f'the error of {bad}')
        message = js(driver, "document.getElementById('message').textContent")
        check(says in message, f'error shown for {bad!r}: {message!r}')
        time.sleep(0.3)
        check(js(driver, "document.getElementById('script-text').value") == good,
              f'"Script to copy" took the failing {bad!r}')
        check(js(driver, "document.getElementById('command-text').value") == good_command,
              f'"Command line" took the failing {bad!r}')
        check(js(driver, "document.getElementById('result').naturalWidth") == 1920,
              'the picture went blank on an error')
        box.send_keys(Keys.CONTROL, 'a')
        box.send_keys(good)
        wait_for(driver, "document.getElementById('message').hidden", what='the error to clear')

    # Values the filters take only in part: the server's note shows under the
    # banner, and the slider sits where the filter takes the value.
    good = js(driver, "document.getElementById('script-input').value")
    box.send_keys(Keys.CONTROL, 'a')
    box.send_keys('Vantrell(96, 311, 92, 47, -18)')
    wait_for(driver, "!document.getElementById('notes').hidden", what='the notes')
    notes = js(driver, "document.getElementById('notes').textContent")
    check(notes == 'Vantrell (call 1): key U 311 is used as 55 (a key keeps only the low 8 bits '
          'of its value)\nVantrell (call 1): chroma tolerance -18 is used as 0, which matches no '
          'sample, so the mask is all 0', f'notes shown: {notes!r}')
    u = slider(driver, 'Key U')
    check(u.get_attribute('value') == '55', f"Key U slider at {u.get_attribute('value')}")
    number = u.find_element(By.XPATH, '..').find_element(By.CSS_SELECTOR, 'input[type=number]')
    check(number.get_attribute('value') == '311', 'the number box lost the written value')
    chroma = slider(driver, 'Chroma tolerance')
    check(chroma.get_attribute('value') == '0', 'chroma tolerance slider not at 0')
    box.send_keys(Keys.CONTROL, 'a')
    box.send_keys(good)
    wait_for(driver, "document.getElementById('notes').hidden", what='the notes to clear')

    strip_and_composite(driver, p)

    # Side by side, for the screenshot.
    driver.find_element(By.CSS_SELECTOR, '#view input[value=side]').click()
    time.sleep(0.3)
    shot = os.path.join(a.out, 'preview-screenshot.png')
    driver.save_screenshot(shot)

    for name, ms in [('key slider', slider_ms), ('frame slider', frame_ms)]:
        print(f'browser test: 1080p {name} move to picture: median {statistics.median(ms):.1f} ms, '
              f'max {max(ms):.1f} ms over {len(ms)} moves')
        check(max(ms) < SANITY_MS, f'{name} move took {max(ms):.0f} ms')
    print(f'browser test: screenshot {shot}')


# ---- the strip, the composite, a drag at 4K and a piped clip -------------

def strip_and_composite(driver, p):
    script = js(driver, "document.getElementById('script-text').value")
    selected = int(js(driver, "document.getElementById('call-select').value"))
    wait_for(driver, f"window.vantrell.strip && window.vantrell.strip.script === {json.dumps(script)}"
             " && window.vantrell.strip.state === 'done'", what='the strip')
    d = js(driver, 'window.vantrell.strip')
    check(d['frames'] == list(range(12)) and None not in d['keyed'], f'strip: {d}')
    s, _, b = p.post('/api/strip', {'script': script, 'selected': selected})
    check(json.loads(b)['keyed'] == d['keyed'], 'the strip shown is not the server\'s')
    # Drawn: the bars cover part of the canvas in the bars' colour.
    bars = js(driver, """(() => {
        const c = document.getElementById('strip');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < px.length; i += 4) n += px[i] === 0x55 && px[i + 1] === 0xaa;
        return n; })()""")
    check(bars > 0, 'no bars drawn on the strip')
    info = js(driver, "document.getElementById('strip-info').textContent")
    worst = min(range(12), key=lambda i: d['keyed'][i])
    check(f'lowest at frame {worst} ' in info, f'strip text: {info!r}')

    # A click on a bar jumps to its frame, the button to the lowest.
    strip = driver.find_element(By.ID, 'strip')
    for frame in (9, 2):
        x = (frame + 0.5) / 12 * strip.size['width']
        ActionChains(driver).move_to_element_with_offset(
            strip, int(x - strip.size['width'] / 2), 0).click().perform()
        wait_for(driver, f"document.getElementById('frame-number').value === '{frame}' && "
                 f"window.vantrell.shown.source && window.vantrell.shown.source.frame === {frame}",
                 what=f'the jump to frame {frame}')
    driver.find_element(By.ID, 'strip-worst').click()
    wait_for(driver, f"document.getElementById('frame-number').value === '{worst}'",
             what='the jump to the lowest frame')
    frame = worst

    # The composite: the background where the mask keys, the source elsewhere.
    driver.find_element(By.CSS_SELECTOR, '#view input[value=composite]').click()
    background = Select(driver.find_element(By.ID, 'composite-background'))
    background.select_by_value('colour')
    driver.execute_script("""const c = document.getElementById('composite-colour');
        c.value = '#ff00ff'; c.dispatchEvent(new Event('input'));""")
    wait_for(driver, "window.vantrell.shown.composite && "
             f"window.vantrell.shown.composite.frame === {frame} && "
             "window.vantrell.shown.composite.background[1] === 0", what='the composite')
    _, _, bits = p.post('/api/mask', {'script': script, 'frame': frame})
    keyed = sum(bin(b).count('1') for b in bits)
    check(0 < keyed < 1920 * 1080, f'{keyed} pixels keyed: no test of the composite')
    expect_composite = """
        const done = arguments[arguments.length - 1];
        const bits = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const checker = arguments[1];
        const canvas = document.getElementById('composite'), img = document.getElementById('source');
        const w = canvas.width, h = canvas.height;
        const got = canvas.getContext('2d').getImageData(0, 0, w, h).data;
        const own = document.createElement('canvas');
        Object.assign(own, {width: w, height: h});
        own.getContext('2d').drawImage(img, 0, 0);
        const src = own.getContext('2d').getImageData(0, 0, w, h).data;
        let wrong = 0, shown = 0;
        for (let i = 0; i < w * h; ++i) {
          const p = 4 * i, x = i % w, y = (i - x) / w;
          if (bits[i >> 3] & (0x80 >> (i & 7))) {
            const v = checker ? (((x >> 4) ^ (y >> 4)) & 1 ? 153 : 102) : null;
            const want = checker ? [v, v, v] : [255, 0, 255];
            wrong += got[p] !== want[0] || got[p + 1] !== want[1] || got[p + 2] !== want[2];
            ++shown;
          } else {
            wrong += got[p] !== src[p] || got[p + 1] !== src[p + 1] || got[p + 2] !== src[p + 2];
          }
        }
        done({wrong, shown, w, h});"""
    mask64 = base64.b64encode(bits).decode()
    r = driver.execute_async_script(expect_composite, mask64, False)
    check((r['w'], r['h'], r['shown']) == (1920, 1080, keyed) and r['wrong'] == 0,
          f'the composite over a colour: {r}')
    background.select_by_value('checkerboard')
    wait_for(driver, "window.vantrell.shown.composite.background === 'checkerboard'",
             what='the checkerboard')
    r = driver.execute_async_script(expect_composite, mask64, True)
    check(r['wrong'] == 0, f'the composite over a checkerboard: {r}')


# A drag of the frame slider as the browser sends it: an input event at 60 Hz.
DRAG = """
    const done = arguments[arguments.length - 1];
    const slider = document.getElementById('frame-slider');
    const v = window.vantrell, before = v.timings.length, sources = v.pictures.source;
    const last = Number(slider.max), steps = 72;
    let i = 0;
    const id = setInterval(() => {
      slider.value = String(Math.round(++i * last / steps));
      slider.dispatchEvent(new Event('input', {bubbles: true}));
      if (i < steps) return;
      clearInterval(id);
      done({results: v.timings.length - before, sources: v.pictures.source - sources});
    }, 1000 / 60);"""


def other_clips(driver, a, work):
    uhd = os.path.join(work, 'uhd.mp4')
    make_clip(a.ffmpeg, uhd, '3840x2160', 48,
              ['-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '12'])
    with Preview(a.vantrell, ['-i', uhd, 'Vantrell(81, 90, 240, 20, 10)']) as p:
        drag_4k(driver, p)
    drift = os.path.join(work, 'drift.mp4')
    make_green_screen_clip(a.ffmpeg, drift, 0.2)
    with Preview(a.vantrell, ['-i', drift]) as p:
        clip_suggestion(driver, a, p, drift)
    leaf = os.path.join(work, 'leaf.mp4')
    make_green_screen_clip(a.ffmpeg, leaf, 0.5, (40, 200, 100, 40, '0x2C8E1D'))
    with Preview(a.vantrell, ['-i', leaf]) as p:
        clip_parts(driver, a, p, leaf)
    piped = os.path.join(work, 'piped.y4m')
    make_clip(a.ffmpeg, piped, '96x64', 30, ['-pix_fmt', 'yuv420p'])
    cat = subprocess.Popen(['cat', piped], stdout=subprocess.PIPE)
    try:
        with Preview(a.vantrell, ['-i', '-'], stdin=cat.stdout) as p:
            piped_length(driver, p)
    finally:
        cat.stdout.close()
        cat.wait()


def drag_4k(driver, p):
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first 4K pictures')
    check(js(driver, "document.getElementById('result').naturalWidth") == 3840, 'not a 4K picture')
    driver.set_script_timeout(30)
    got = driver.execute_async_script(DRAG)
    print(f'browser test: 4K drag of 1.2 s at 60 Hz: {got["results"]} result and '
          f'{got["sources"]} source pictures shown during it')
    check(got['results'] >= 3 and got['sources'] >= 3, f'too few pictures during the drag: {got}')
    # The last position is rendered once the drag ends.
    wait_for(driver, "window.vantrell.shown.result.frame === 47 && "
             "window.vantrell.shown.source.frame === 47", what='the picture at the drag\'s end')


def clip_suggestion(driver, a, p, clip):
    """"Suggest for the clip" says it is working, then applies the call the
    command line suggests for the whole clip."""
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first pictures of the green-screen clip')
    r = subprocess.run([a.vantrell, '-i', clip, '--suggest-key'], capture_output=True, text=True,
                       timeout=120)
    check(r.returncode == 0, r.stderr)
    want = r.stdout.strip().split('\n')[-1]
    check(script_now(driver) != want, 'the page starts from the clip\'s call already')
    working = driver.execute_script("""
        const b = document.getElementById('suggest-clip');
        b.click();
        return {disabled: b.getAttribute('aria-disabled'), busy: b.getAttribute('aria-busy'),
                info: document.getElementById('pick-info').textContent};""")
    check(working['disabled'] == 'true' and working['busy'] == 'true' and
          working['info'].startswith('suggesting for the clip'), f'not shown working: {working}')
    shown_script(driver, want, 'the clip suggestion')
    check(js(driver, "document.getElementById('parts').hidden"), 'parts shown for a call that holds')
    info = js(driver, "document.getElementById('pick-info').textContent")
    worst = re.search(r'worst sampled frame (\d+): the call keys ([\d.]+%)', r.stdout).groups()
    check(info.startswith('clip, 18 frames sampled from 0 to 47: ') and
          info.endswith(f'worst sampled frame {worst[0]}: {worst[1]} of its backdrop keyed'),
          f'the clip suggestion says {info!r}')
    check(js(driver, "document.getElementById('suggest-clip').getAttribute('aria-disabled')")
          is None, 'the button stays disabled')
    print(f'browser test: "Suggest for the clip" applied {want}')

    # A drag over the backdrop on frame 0 gives --pick's call for the rectangle.
    img = driver.find_element(By.ID, 'source')
    w, h = img.size['width'], img.size['height']
    ActionChains(driver).move_to_element_with_offset(img, w * 3 // 8, -h * 2 // 5).click_and_hold() \
        .move_by_offset(w // 12, h // 10).release().perform()
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'region'", what='the drag')
    info = js(driver, "document.getElementById('pick-info').textContent")
    rw, rh, rx, ry = re.match(r'region (\d+)x(\d+) at \((\d+), (\d+)\)', info).groups()
    r = subprocess.run([a.vantrell, '-i', clip, '--pick', f'{rx},{ry},{rw},{rh}'],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, r.stderr)
    want = r.stdout.strip().split('\n')[-1]
    shown_script(driver, want, 'the drag on the green screen')
    check('; over the clip, 18 frames sampled from 0 to 47: ' in info, f'the drag says {info!r}')
    print(f'browser test: a drag applied --pick {rx},{ry},{rw},{rh}\'s {want}')


def clip_parts(driver, a, p, clip):
    """With no one call for the clip, its parts are listed as the command
    line lists them, and a part's button applies its call on its frames."""
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first pictures of the clip without one call')
    r = subprocess.run([a.vantrell, '-i', clip, '--suggest-key'], capture_output=True, text=True,
                       timeout=120)
    check(r.returncode == 0, r.stderr)
    want = re.findall(r'^  (frames (\d+) to \d+: (Vantrell\(.*\)))$', r.stdout, re.M)
    check(len(want) >= 2, f'the clip has parts: {r.stdout}')
    check(js(driver, "document.getElementById('parts').hidden"), 'parts shown before asked')
    driver.find_element(By.ID, 'suggest-clip').click()
    wait_for(driver, "!document.getElementById('parts').hidden", timeout=120, what='the parts')
    info = js(driver, "document.getElementById('pick-info').textContent")
    check(info.endswith('; one call keys each of these runs of sampled frames:'),
          f'the clip suggestion says {info!r}')
    items = driver.find_elements(By.CSS_SELECTOR, '#parts li')
    got = [li.text.strip() for li in items]
    check(got == [f'Apply {text}' for text, _, _ in want], f'the parts shown: {got}')
    driver.save_screenshot(os.path.join(a.out, 'preview-parts.png'))
    text, first, call = want[-1]
    button = items[-1].find_element(By.TAG_NAME, 'button')
    check(button.get_attribute('aria-label') == f'Apply the call of {text.split(":")[0]}',
          f'the part\'s button is named {button.get_attribute("aria-label")!r}')
    button.click()
    shown_script(driver, call, 'the part\'s call')
    wait_for(driver, f"window.vantrell.shown.result.frame === {first}",
             what='the part\'s first frame')
    check(js(driver, "document.getElementById('frame-number').value") == first,
          'the frame number is not the part\'s')
    print(f'browser test: {len(want)} parts of the clip listed; "Apply" gave {call} at frame {first}')

    # A click while a drag's answer is still being found there (no one call
    # makes it slow): the drag's answer, come after, is dropped.
    img = driver.find_element(By.ID, 'source')
    w, h = img.size['width'], img.size['height']
    ActionChains(driver).move_to_element_with_offset(img, w * 3 // 8, -h * 2 // 5).click_and_hold() \
        .move_by_offset(w // 12, h // 10).release().move_by_offset(-w // 3, 0).click().perform()
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'pick'", what='the click')
    picked = script_now(driver)
    # Asked after the page's drag, answered after it.
    s, _, _ = p.post('/api/region', {'frame': int(first), 'x': 560, 'y': 10, 'width': 60,
                                     'height': 40}, timeout=120)
    check(s == 200, 'the drag asked by the test failed')
    time.sleep(0.5)
    info = js(driver, "document.getElementById('pick-info').textContent")
    check(script_now(driver) == picked and info.startswith('('),
          f'the overtaken drag took over: {script_now(driver)!r}, {info!r}')


def piped_length(driver, p):
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first piped pictures')
    text = js(driver, "document.getElementById('frame-count').textContent")
    check('read so far (the length is not known until the end is read)' in text, text)
    check(int(js(driver, "document.getElementById('frame-slider').max")) < 29, 'range of a pipe')
    slider = driver.find_element(By.ID, 'frame-slider')
    maxima = set()
    for frame in range(1, 30):
        # The range grows as the frames are read.
        wait_for(driver, f"Number(document.getElementById('frame-slider').max) >= {frame}",
                 what=f'the range to reach frame {frame}')
        maxima.add(int(js(driver, "document.getElementById('frame-slider').max")))
        slider.send_keys(Keys.ARROW_RIGHT)
        wait_for(driver, f"window.vantrell.shown.source && window.vantrell.shown.source.frame === {frame}",
                 what=f'piped frame {frame}')
    check(len(maxima) > 5, f'the range did not grow: {sorted(maxima)}')
    wait_for(driver, "document.getElementById('frame-count').textContent.startsWith('of 30,')",
             what='the length once the end is read')
    check(js(driver, "document.getElementById('frame-slider').max") == '29', 'the final range')
    driver.find_element(By.ID, 'suggest-clip').click()
    wait_for(driver, "document.getElementById('pick-info').textContent.startsWith("
             "'no suggestion for the clip: the suggestion for the clip needs a clip that can be "
             "read again')", what='the clip suggestion of a pipe')


# ---- the page's layout, keys and words ------------------------------------

def fresh(driver, p, size=(1600, 1000)):
    """The page loaded anew at a window size, its first pictures shown."""
    driver.set_window_size(*size)
    driver.get(p.url)
    wait_for(driver, 'window.vantrell.shown.result && window.vantrell.shown.source',
             what='the first pictures')


def choose(driver, view=None, zoom=None):
    """Picks a view and a size as a user does, then lets the layout settle."""
    if view:
        driver.find_element(By.CSS_SELECTOR, f'#view input[value={view}]').click()
    if zoom:
        driver.execute_script("""
            const z = document.getElementById('zoom');
            z.value = arguments[0];
            z.dispatchEvent(new Event('change'));""", zoom)
    driver.execute_async_script('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))')


def rect_of(driver, selector):
    return driver.execute_script(
        'const r = document.querySelector(arguments[0]).getBoundingClientRect();'
        'return {x: r.x, y: r.y, width: r.width, height: r.height};', selector)


def capture(driver, r):
    """PNG bytes of a rectangle of the window, as the screen shows it."""
    shot = driver.execute_cdp_cmd('Page.captureScreenshot', {
        'format': 'png', 'clip': {**r, 'scale': 1}})
    return base64.b64decode(shot['data'])


def set_style(driver, selector, **props):
    driver.execute_script("""
        for (const [k, v] of Object.entries(arguments[1])) {
          document.querySelector(arguments[0]).style.setProperty(k, v);
        }""", selector, {k.replace('_', '-'): v for k, v in props.items()})


def check_names(driver):
    """Every control has a name of its own; the views are a group with a
    legend; the status line is read out as it changes."""
    seen = {}
    for el in driver.find_elements(By.CSS_SELECTOR, 'input, select, textarea, button, summary'):
        # Those of another kind of call are out of the page for now.
        if not el.is_displayed():
            continue
        name = el.accessible_name.strip()
        what = el.get_attribute('outerHTML')[:80]
        check(name, f'no name: {what}')
        check(name not in seen, f'two controls named {name!r}: {seen.get(name)} and {what}')
        seen[name] = what
    check(len(seen) >= 22, f'only {len(seen)} controls found')
    check(js(driver, "document.querySelector('fieldset#view > legend').textContent") == 'View',
          'the view choice has no legend')
    check(js(driver, "document.getElementById('status').getAttribute('aria-live')") == 'polite',
          'the status line is not aria-live')
    check(js(driver, "document.getElementById('source').tabIndex") == 0,
          'the source picture cannot be reached from the keyboard')


def check_alignment(driver):
    """"mask over source": both pictures on the same screen pixels, at every
    window size and zoom: the same box, and a screenshot of each alone
    showing one bitmap the same."""
    def pixels_alike():
        r = rect_of(driver, '#source-box .viewport')
        r = {**r, 'width': js(driver, "document.querySelector('#source-box .viewport').clientWidth"),
             'height': js(driver, "document.querySelector('#source-box .viewport').clientHeight")}
        set_style(driver, '#result-box', visibility='hidden')
        under = capture(driver, r)
        set_style(driver, '#result-box', visibility='visible')
        set_style(driver, '#source-box', visibility='hidden')
        over = capture(driver, r)
        # The control: a picture a pixel off shows on the screen.
        set_style(driver, '#result', transform='translateX(1px)')
        shifted = capture(driver, r)
        set_style(driver, '#result', transform='none')
        set_style(driver, '#source-box', visibility='visible')
        check(shifted != under, 'a picture one pixel off went unseen')
        return over == under

    fresh(driver, P)
    choose(driver, view='overlay')
    # The same bitmap in both, shown as the result is: opaque, unblended.
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const r = document.getElementById('result');
        r.onload = () => done();
        r.src = document.getElementById('source').src;""")
    set_style(driver, '#result', opacity='1', mix_blend_mode='normal')
    for marks in ['.selection', '.cursor']:
        driver.execute_script(f"document.querySelectorAll('{marks}').forEach((e) => e.remove())")
    checked = 0
    for size in [(1366, 768), (1000, 700), (1600, 1000), (1917, 1203), (2560, 1440)]:
        driver.set_window_size(*size)
        for zoom in ['fit', '1', '2', '8']:
            choose(driver, zoom=zoom)
            if zoom != 'fit':
                driver.execute_script("""
                    const v = document.querySelector('#source-box .viewport');
                    v.scrollLeft = 333; v.scrollTop = 211;""")
                choose(driver)
            s, r = rect_of(driver, '#source'), rect_of(driver, '#result')
            check(all(abs(s[k] - r[k]) < 0.01 for k in s),
                  f'at {size} {zoom}: the source at {s}, the result at {r}')
            if zoom == '8':
                # The result scrolled alone, then both again: still one place.
                choose(driver, view='result')
                driver.execute_script("document.querySelector('#result-box .viewport').scrollLeft += 77")
                choose(driver, view='overlay')
                s, r = rect_of(driver, '#source'), rect_of(driver, '#result')
                check(all(abs(s[k] - r[k]) < 0.01 for k in s),
                      f'at {size} {zoom}, back from the result alone: the source at {s}, the result at {r}')
            if zoom in ('fit', '2'):
                check(pixels_alike(), f'at {size} {zoom}: the pictures differ on the screen')
                checked += 1
    print(f'browser test: mask over source on the same pixels at 5 window sizes, 4 zooms '
          f'({checked} screenshots compared)')


def check_one_to_one(driver):
    """1:1 shows each frame pixel on one screen pixel, n:1 on an n by n
    block, with nothing blurred: the screen against the picture's own
    pixels, drawn without smoothing."""
    fresh(driver, P)
    for zoom in ['1', '4']:
        choose(driver, view='side', zoom=zoom)
        driver.execute_script("""
            const v = document.querySelector('#source-box .viewport');
            v.scrollLeft = 1003; v.scrollTop = 501;""")
        choose(driver)
        r = rect_of(driver, '#source-box .viewport')
        r['width'] = js(driver, "document.querySelector('#source-box .viewport').clientWidth")
        r['height'] = js(driver, "document.querySelector('#source-box .viewport').clientHeight")
        png = base64.b64encode(capture(driver, r)).decode()
        got = driver.execute_async_script("""
            const [png, zoom, done] = arguments;
            const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
            createImageBitmap(new Blob([bytes], {type: 'image/png'})).then((shot) => {
              const img = document.getElementById('source');
              const v = document.querySelector('#source-box .viewport');
              const w = shot.width, h = shot.height;
              const draw = (f) => {
                const c = new OffscreenCanvas(w, h), g = c.getContext('2d');
                g.imageSmoothingEnabled = false;
                f(g);
                return g.getImageData(0, 0, w, h).data;
              };
              const a = draw((g) => g.drawImage(shot, 0, 0));
              const b = draw((g) => g.drawImage(img, -v.scrollLeft, -v.scrollTop,
                                                img.naturalWidth * zoom, img.naturalHeight * zoom));
              let differ = 0, most = 0;
              for (let i = 0; i < a.length; i += 4) {
                const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]),
                                   Math.abs(a[i + 2] - b[i + 2]));
                if (d) differ++;
                most = Math.max(most, d);
              }
              done({w, h, differ, most, width: img.getBoundingClientRect().width});
            }, (e) => done({error: String(e)}));""", png, int(zoom))
        check('error' not in got, f'cannot compare the screen: {got}')
        check(abs(got['width'] - 1920 * int(zoom)) < 0.01, f'{zoom}:1 shows the frame {got["width"]} wide')
        check(got['differ'] == 0, f'{zoom}:1: {got["differ"]} of {got["w"]}x{got["h"]} screen pixels '
              f'differ from the frame\'s (by up to {got["most"]})')
    print('browser test: 1:1 and 4:1 show the frame\'s own pixels')


def check_controls_in_view(driver, a):
    """At 1366x768 every control is in the window, in every view and size,
    with the region statistics and an error shown, and nothing scrolls."""
    fresh(driver, P, (1366, 768))
    img = driver.find_element(By.ID, 'source')
    ActionChains(driver).move_to_element_with_offset(img, 10, 10).click_and_hold() \
        .move_by_offset(40, 30).release().perform()
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'region'", what='the region pick')
    for view in ['side', 'overlay', 'result']:
        for zoom in ['fit', '1', '8']:
            choose(driver, view=view, zoom=zoom)
            out = driver.execute_script("""
                const out = [];
                for (const el of document.querySelectorAll(
                    'header input, header select, #controls input, #controls select, ' +
                    '#controls button, #copy textarea, #copy button, #copy summary, #region-stats')) {
                  const r = el.getBoundingClientRect();
                  if (!r.width && !r.height) continue;
                  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
                    out.push(`${el.id || el.getAttribute('aria-label') || el.tagName} at ` +
                             `${r.left},${r.top} to ${r.right},${r.bottom}`);
                  }
                }
                const s = document.scrollingElement, b = document.body;
                if (s.scrollHeight > s.clientHeight || b.scrollHeight > b.clientHeight) {
                  out.push(`the page scrolls: ${b.scrollHeight} in ${b.clientHeight}`);
                }
                return out;""")
            check(not out, f'at 1366x768, {view} {zoom}: out of the window: {out}')
    check(js(driver, "!document.getElementById('region-stats').hidden"), 'no region statistics')
    driver.save_screenshot(os.path.join(a.out, 'preview-1366x768.png'))
    choose(driver, view='overlay', zoom='fit')
    driver.save_screenshot(os.path.join(a.out, 'preview-1366x768-overlay.png'))
    box = driver.find_element(By.ID, 'script-input')
    box.send_keys(Keys.END, '.Nope(1)')
    wait_for(driver, "!document.getElementById('message').hidden", what='the error message')
    choose(driver)
    for el in ['#copy-script', '#command-text', '#suggest']:
        r = rect_of(driver, el)
        check(r['y'] + r['height'] <= js(driver, 'innerHeight'), f'{el} below the window with an error shown')
    # With notes on values taken in part, too.
    box.send_keys(Keys.CONTROL, 'a')
    box.send_keys('Vantrell(96, 311, 92, 47, -18)')
    wait_for(driver, "!document.getElementById('notes').hidden", what='the notes')
    choose(driver)
    for el in ['#copy-script', '#command-text', '#suggest', '#source']:
        r = rect_of(driver, el)
        check(r['y'] + r['height'] <= js(driver, 'innerHeight'), f'{el} below the window with notes shown')
    print('browser test: at 1366x768 every control in view, in 3 views at 3 sizes')


def check_pointer_and_region(driver, p):
    """Y, U and V under the pointer without a pick; a dragged rectangle left
    drawn where it was dragged, and kept on the frame's pixels as the window
    changes."""
    fresh(driver, P)
    img = driver.find_element(By.ID, 'source')
    before = (js(driver, "document.getElementById('script-text').value"),
              js(driver, "document.getElementById('pick-info').textContent"))
    placed = rect_of(driver, '#source')
    for dx, dy in [(-300, -120), (211, 97)]:
        ActionChains(driver).move_to_element_with_offset(img, dx, dy).perform()
        near = driver.execute_script("""
            const r = arguments[0].getBoundingClientRect();
            return [(r.width / 2 + arguments[1]) * 1920 / r.width,
                    (r.height / 2 + arguments[2]) * 1080 / r.height];""", img, dx, dy)
        wait_for(driver, "document.getElementById('readout').textContent.startsWith("
                 "'under the pointer')", what='the readout')
        m = __import__('re').fullmatch(
            r'under the pointer \((\d+), (\d+)\): Y (\d+), U (\d+), V (\d+)',
            js(driver, "document.getElementById('readout').textContent"))
        check(m, 'the readout\'s words')
        x, y, *got = (int(n) for n in m.groups())
        check(abs(x - near[0]) <= 3 and abs(y - near[1]) <= 3,
              f'the readout at ({x}, {y}), the pointer at {near}')
        v = json.loads(p.post('/api/yuv', {'frame': 0, 'x': x, 'y': y})[2])
        check(got == [v['y'], v['u'], v['v']], f'the readout says {got}, the frame holds {v}')
        driver.execute_script("document.getElementById('readout').textContent = ''")
    time.sleep(0.2)
    check(rect_of(driver, '#source') == placed, 'the picture moved as the readout changed')
    check((js(driver, "document.getElementById('script-text').value"),
           js(driver, "document.getElementById('pick-info').textContent")) == before,
          'the readout picked a key')

    ActionChains(driver).move_to_element_with_offset(img, -200, -100).click_and_hold() \
        .move_by_offset(150, 90).release().perform()
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'region'", what='the region pick')
    info = js(driver, "document.getElementById('pick-info').textContent")
    w, h, x, y = (int(n) for n in __import__('re').match(
        r'region (\d+)x(\d+) at \((\d+), (\d+)\)', info).groups())

    def drawn_where_picked(what):
        sel, pic = rect_of(driver, '#selection'), rect_of(driver, '#source')
        sx, sy = pic['width'] / 1920, pic['height'] / 1080
        want = {'x': pic['x'] + x * sx, 'y': pic['y'] + y * sy, 'width': w * sx, 'height': h * sy}
        check(js(driver, "!document.getElementById('selection').hidden") and
              all(abs(sel[k] - want[k]) < 0.6 for k in want),
              f'{what}: the rectangle drawn at {sel}, picked at {want}')
    drawn_where_picked('after the drag')
    check(abs(w - 150 * 1920 / img.size['width']) < 4, f'dragged 150 px, picked {w} frame pixels')
    driver.set_window_size(1200, 900)
    choose(driver)
    drawn_where_picked('in a smaller window')
    choose(driver, zoom='2')
    drawn_where_picked('at 2:1')
    choose(driver, zoom='fit')
    ActionChains(driver).move_to_element_with_offset(img, 5, 5).click().perform()
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'pick'", what='the pick')
    check(js(driver, "document.getElementById('selection').hidden"), 'the rectangle stayed after a point pick')
    print('browser test: the readout follows the pointer; the rectangle stays where dragged')


def script_now(driver):
    return js(driver, "document.getElementById('script-input').value")


def shown_script(driver, want, what):
    wait_for(driver, f"window.vantrell.shown.result?.script === {json.dumps(want)}",
             what=f'{what}: the picture of {want}')
    check(script_now(driver) == want, f'{what}: the script is {script_now(driver)!r}, want {want!r}')


def keys(driver, *sequence):
    chain = ActionChains(driver)
    for k in sequence:
        if isinstance(k, tuple):
            *mods, key = k
            for mod in mods:
                chain.key_down(mod)
            chain.send_keys(key)
            for mod in reversed(mods):
                chain.key_up(mod)
        else:
            chain.send_keys(k)
    chain.perform()


def check_keyboard(driver, p):
    """Frame steps, nudges of the chosen value and undo from the keyboard,
    and a pick, a region, from the keyboard alone."""
    fresh(driver, P)
    start = script_now(driver)
    m = __import__('re').fullmatch(r'(Osmerin\(.*\))\.Vantrell\((\d+), (\d+), (\d+), (\d+), (\d+)\)', start)
    check(m, f'unexpected script {start!r}')
    head, *vals = m.groups()
    vals = [int(v) for v in vals]

    def vantrell(v):
        return f'{head}.Vantrell({", ".join(map(str, v))})'

    driver.find_element(By.ID, 'call-select').send_keys('2')
    driver.execute_script('document.activeElement.blur()')

    def frame_after(*sequence, want):
        keys(driver, *sequence)
        wait_for(driver, f"window.vantrell.shown.result?.frame === {want} && "
                         f"window.vantrell.shown.source?.frame === {want}", what=f'frame {want}')
        check(js(driver, "document.getElementById('frame-number').value") == str(want), 'frame number')
    frame_after(Keys.ARROW_RIGHT, want=1)
    frame_after(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, want=3)
    frame_after((Keys.SHIFT, Keys.ARROW_RIGHT), want=11)
    frame_after(Keys.ARROW_LEFT, want=10)
    frame_after(Keys.HOME, want=0)
    frame_after(Keys.END, want=11)
    frame_after((Keys.SHIFT, Keys.ARROW_LEFT), want=1)

    chosen = lambda: js(driver, "document.querySelector('#sliders label.chosen').textContent").strip()
    check(chosen() == 'Luma tolerance', f'chosen at first: {chosen()!r}')
    keys(driver, Keys.ARROW_UP, Keys.ARROW_UP, Keys.ARROW_UP, (Keys.SHIFT, Keys.ARROW_UP))
    nudged = vals[:3] + [vals[3] + 13, vals[4]]
    shown_script(driver, vantrell(nudged), 'nudged up')
    keys(driver, ']', Keys.ARROW_DOWN)
    check(chosen() == 'Chroma tolerance', f'chosen after ]: {chosen()!r}')
    both = nudged[:4] + [nudged[4] - 1]
    shown_script(driver, vantrell(both), 'chroma nudged down')
    keys(driver, '[', '[', '[', (Keys.SHIFT, Keys.ARROW_DOWN))
    check(chosen() == 'Key U', f'chosen after [ [ [: {chosen()!r}')
    three = [both[0], both[1] - 10, *both[2:]]
    shown_script(driver, vantrell(three), 'U nudged down')
    # Each run of nudges to one value is one step back.
    keys(driver, (Keys.CONTROL, 'z'))
    shown_script(driver, vantrell(both), 'one undo')
    keys(driver, (Keys.CONTROL, 'z'))
    shown_script(driver, vantrell(nudged), 'two undos')
    keys(driver, (Keys.CONTROL, 'z'))
    shown_script(driver, start, 'three undos')
    driver.find_element(By.ID, 'redo').click()
    driver.execute_script('document.activeElement.blur()')
    shown_script(driver, vantrell(nudged), 'a redo')
    keys(driver, (Keys.CONTROL, Keys.SHIFT, 'z'))
    shown_script(driver, vantrell(both), 'a second redo')
    # A slider dragged is one change too, as is a script typed.
    tol = slider(driver, 'Luma tolerance')
    for _ in range(6):
        tol.send_keys(Keys.ARROW_RIGHT)
    dragged = both[:3] + [both[3] + 6, both[4]]
    shown_script(driver, vantrell(dragged), 'the slider')
    box = driver.find_element(By.ID, 'script-input')
    box.send_keys(Keys.CONTROL, 'a')
    box.send_keys('Vantrell(1, 2, 3, 4, 5)')
    shown_script(driver, 'Vantrell(1, 2, 3, 4, 5)', 'typed')
    driver.execute_script('document.activeElement.blur()')
    keys(driver, (Keys.CONTROL, 'z'))
    shown_script(driver, vantrell(dragged), 'the typing undone')
    keys(driver, (Keys.CONTROL, 'z'))
    shown_script(driver, vantrell(both), 'the slider undone')

    # Picking from the keyboard, at 1:1 where a key moves the cross a pixel.
    choose(driver, zoom='1')
    driver.execute_script("document.getElementById('source').focus()")
    check(js(driver, "!document.querySelector('#source-box .cursor').hidden"), 'no cross on the picture')
    keys(driver, *[Keys.ARROW_RIGHT] * 5, *[Keys.ARROW_DOWN] * 3, (Keys.SHIFT, Keys.ARROW_RIGHT),
         Keys.ENTER)
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'pick'", what='the keyboard pick')
    info = js(driver, "document.getElementById('pick-info').textContent")
    check(info.startswith('(975, 543): '), f'picked from the keyboard: {info!r}')
    k = json.loads(p.post('/api/pick', {'frame': 1, 'x': 975, 'y': 543})[2])
    shown_script(driver, vantrell([k['y'], k['u'], k['v'], *both[3:]]), 'the keyboard pick')
    check(js(driver, "document.getElementById('readout').textContent").startswith(
        'under the pointer (975, 543)'), 'the readout does not follow the cross')
    keys(driver, ' ', *[Keys.ARROW_LEFT] * 4, *[Keys.ARROW_UP] * 2, Keys.ENTER)
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'region'", what='the keyboard region')
    info = js(driver, "document.getElementById('pick-info').textContent")
    check(info.startswith('region 5x3 at (971, 541), 15 pixels'), f'region from the keyboard: {info!r}')
    check(js(driver, "!document.getElementById('selection').hidden"), 'the keyboard region is not drawn')
    # Keys on the picture move the cross, not the frame.
    check(js(driver, "document.getElementById('frame-number').value") == '1', 'the frame moved')
    # A middle-button drag pans the zoomed pictures, together.
    before = js(driver, "[...document.querySelectorAll('.viewport')].map((v) => [v.scrollLeft, v.scrollTop])")
    pan = ActionBuilder(driver)
    pan.pointer_action.move_to(driver.find_element(By.ID, 'source')) \
        .pointer_down(MouseButton.MIDDLE).move_by(-50, -30).pointer_up(MouseButton.MIDDLE)
    pan.perform()
    after = js(driver, "[...document.querySelectorAll('.viewport')].map((v) => [v.scrollLeft, v.scrollTop])")
    check(after == [[before[0][0] + 50, before[0][1] + 30]] * 2, f'panned from {before} to {after}')
    # The zoom keys.
    driver.execute_script('document.activeElement.blur()')
    for key, want in [('0', 'fit'), ('+', '1'), ('+', '2'), ('-', '1'), ('0', 'fit'), ('1', '1')]:
        keys(driver, key)
        check(js(driver, "document.getElementById('zoom').value") == want, f'zoom after {key}')
    print('browser test: frame steps, nudges, undo, redo, zoom and picking from the keyboard')


def check_stopped(driver, p):
    """Ctrl-C prints the script last rendered; the page then says the preview
    has stopped, in place of the browser's words."""
    fresh(driver, P)
    tol = slider(driver, 'Chroma tolerance')
    tol.send_keys(Keys.ARROW_LEFT)
    wait_for(driver, "window.vantrell.timings.at(-1)?.what === 'slider'", what='the slider move')
    last = js(driver, "document.getElementById('script-text').value")
    # One that fails after it: not the one printed.
    box = driver.find_element(By.ID, 'script-input')
    box.send_keys(Keys.END, '.Nope(1)')
    wait_for(driver, "!document.getElementById('message').hidden", what='the error message')
    check(p.proc.poll() is None, 'the server ended during the test')
    check(p.stop() == 130, 'Ctrl-C did not end the preview with status 130')
    check(p.printed == last + '\n', f'printed at Ctrl-C: {p.printed!r}, want {last!r}')
    driver.execute_script('document.activeElement.blur()')
    keys(driver, Keys.ARROW_RIGHT)
    wait_for(driver, "document.getElementById('message').textContent === 'the preview has stopped'",
             what='the stopped message')
    tol.send_keys(Keys.ARROW_LEFT)
    time.sleep(0.3)
    message = js(driver, "document.getElementById('message').textContent")
    check(message == 'the preview has stopped', f'after a move the page says {message!r}')
    print('browser test: Ctrl-C printed the last script; the page says the preview has stopped')


if __name__ == '__main__':
    main()
