"""The preview page in a real browser (headless chromium): a slider move, a
pick at a point, a region, the script text, and the picture on screen equal
to the server's for the same script. Prints how long moves took to reach the
screen on a 1080p clip and saves a screenshot in the build folder."""
import argparse
import base64
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from preview_support import Preview, make_clip, run_vantrell_output, y4m_frames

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
        fail(f'timed out waiting for {what or expr}; page says: {message!r}')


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


def script_with(key, luma_tolerance):
    return f'Osmerin(60, 100, 200, 10, 10).Vantrell({key}, {luma_tolerance}, 8)'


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
            finally:
                driver.quit()
            check(p.proc.poll() is None, 'the server ended during the test')
    finally:
        shutil.rmtree(work)
    print('browser test: all checks passed')


def run(driver, p, a, clip, key):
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

    # A drag picks from a region and shows its statistics.
    w, h = img.size['width'], img.size['height']
    ActionChains(driver).move_to_element_with_offset(img, w // 8, -h // 3).click_and_hold() \
        .move_by_offset(w // 10, h // 10).release().perform()
    wait_for(driver, "window.vantrell.timings.at(-1).what === 'region'", what='the region pick')
    check(js(driver, "!document.getElementById('region-stats').hidden"), 'no region statistics')

    # The suggestion button.
    driver.find_element(By.ID, 'suggest').click()
    wait_for(driver, "document.getElementById('pick-info').textContent.startsWith('suggested')"
             " || document.getElementById('pick-info').textContent.startsWith('no dominant')",
             what='the suggestion')

    # A bad script is told in words; the last picture stays.
    box = driver.find_element(By.ID, 'script-input')
    box.send_keys(Keys.END, '.Nope(1)')
    wait_for(driver, "!document.getElementById('message').hidden", what='the error message')
    message = js(driver, "document.getElementById('message').textContent")
    check('unknown function "Nope"' in message, f'error shown: {message!r}')
    check(js(driver, "document.getElementById('result').naturalWidth") == 1920,
          'the picture went blank on an error')

    # Back to a good script, side by side, for the screenshot.
    box.send_keys(Keys.BACKSPACE * len('.Nope(1)'))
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
    time.sleep(0.3)
    shot = os.path.join(a.out, 'preview-screenshot.png')
    driver.save_screenshot(shot)

    for name, ms in [('key slider', slider_ms), ('frame slider', frame_ms)]:
        print(f'browser test: 1080p {name} move to picture: median {statistics.median(ms):.1f} ms, '
              f'max {max(ms):.1f} ms over {len(ms)} moves')
        check(max(ms) < SANITY_MS, f'{name} move took {max(ms):.0f} ms')
    print(f'browser test: screenshot {shot}')


if __name__ == '__main__':
    main()
