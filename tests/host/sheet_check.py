#!/usr/bin/env python3
"""A contact sheet as a person sees it, in headless Chromium at 390, 1280 and 2560 pixels.

Usage: sheet_check.py BROWSER PAGE [--across N] [--shot PNG]

PAGE is the page's file path; beside it lie its stills and the result file (<gcid>.result
for <gcid>.html) that says what each point became. At every width: no sideways scrolling,
each point in its order as a thumbnail or (without a still) a box with the result file's
reason, each labelled with the time asked for (and the frame's time), each thumbnail whole at
its still's display aspect (its pixels at the result file's pixel_aspect) inside the window,
linked to its still by a name relative to the page, its pixels those of the JPEG scaled; at
1280 at least N thumbnails across (default 3), and text readable in light and dark. Nothing is fetched but the page and its stills. --shot saves the
1280 view's first screen. Exits 1 with every failure listed.

The browser is driven over the DevTools protocol on a pipe (no port another user could reach),
with a fresh profile, the network services off and the sandbox off only as root.
"""
import argparse
import base64
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse

WIDTHS = (390, 1280, 2560)
HEIGHT = 900
# RMSE (0..1) of a thumbnail against its JPEG scaled by ImageMagick: Chromium's scaling filter
# differs a little (at most 0.016 on 1080p testsrc2 stills at every width), the still of a
# point 0.5 s away by far more (at least 0.086), as does a box one pixel off (0.05).
TOLERANCE = 0.04
# Pixels left out at each edge, where the two scalers blend a border differently.
INSET = 2

MEASURE = r"""(() => {
  const rect = e => {
    const b = e.getBoundingClientRect();
    return {x: b.left + scrollX, y: b.top + scrollY, w: b.width, h: b.height};
  };
  const style = getComputedStyle(document.body);
  return {
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
    scrollHeight: document.documentElement.scrollHeight,
    color: style.color, background: style.backgroundColor,
    items: [...document.querySelectorAll('ol > li')].map(li => {
      const img = li.querySelector('img'), link = img && img.closest('a');
      const caption = li.querySelector('figcaption');
      const shown = img || (caption && caption.previousElementSibling);
      return {
        still: !!img, rect: shown ? rect(shown) : null, text: li.textContent,
        caption: caption ? caption.textContent : '',
        complete: img ? img.complete : false,
        natural: img ? [img.naturalWidth, img.naturalHeight] : null,
        src: img ? img.getAttribute('src') : null, srcUrl: img ? img.src : null,
        href: link ? link.getAttribute('href') : null, hrefUrl: link ? link.href : null,
      };
    }),
  };
})()"""


class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages ending in NUL on fds 3 and 4."""

    def __init__(self, browser, profile):
        to_browser = os.pipe()
        from_browser = os.pipe()
        args = [browser, '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--user-data-dir=' + os.path.join(profile, 'profile'),
                '--remote-debugging-pipe', 'about:blank']
        if os.geteuid() == 0:
            args.insert(1, '--no-sandbox')
        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        # The browser wants the pipe as its fds 3 and 4; a shell puts it there.
        self.log = open(os.path.join(profile, 'browser.log'), 'wb')
        self.process = subprocess.Popen(
            ['sh', '-c', 'exec "$@" 3<&%d 4>&%d' % (to_browser[0], from_browser[1]), 'sh'] + args,
            pass_fds=(to_browser[0], from_browser[1]), stdout=self.log, stderr=self.log,
            env=env, start_new_session=True)
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.out = os.fdopen(to_browser[1], 'wb', buffering=0)
        self.into = os.fdopen(from_browser[0], 'rb', buffering=0)
        self.buffer = b''
        self.events = []
        self.next_id = 0
        self.session = None

    def _message(self):
        while b'\0' not in self.buffer:
            chunk = self.into.read(1 << 20)
            if not chunk:
                raise RuntimeError('the browser ended (its log: %s)' % self.log.name)
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b'\0', 1)
        return json.loads(raw)

    def call(self, method, params=None, page=True):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if page and self.session:
            message['sessionId'] = self.session
        self.out.write(json.dumps(message).encode() + b'\0')
        while True:
            reply = self._message()
            if reply.get('id') != self.next_id:
                self.events.append(reply)
                continue
            if 'error' in reply:
                raise RuntimeError('%s: %s' % (method, reply['error']))
            return reply['result']

    def wait(self, event):
        """Until event has come; the events so far stay in self.events."""
        while not any(message.get('method') == event for message in self.events):
            self.events.append(self._message())

    def open_page(self):
        target = self.call('Target.createTarget', {'url': 'about:blank'}, page=False)
        self.session = self.call('Target.attachToTarget',
                                 {'targetId': target['targetId'], 'flatten': True},
                                 page=False)['sessionId']
        for domain in ('Page', 'Network', 'Runtime'):
            self.call(domain + '.enable')

    def close(self):
        try:
            self.call('Browser.close', page=False)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()


def timed_out(signum, frame):
    raise TimeoutError('the browser took over 240 s')


def measure(browser):
    return browser.call('Runtime.evaluate', {'expression': MEASURE,
                                             'returnByValue': True})['result']['value']


def save_screen(browser, path):
    image = browser.call('Page.captureScreenshot', {'format': 'png'})['data']
    with open(path, 'wb') as f:
        f.write(base64.b64decode(image))


ESCAPES = {'\\': '\\', 'n': '\n', 'r': '\r'}
UNICODE_ESCAPES = {'0085': '\u0085', '2028': '\u2028', '2029': '\u2029'}


def unescaped(value):
    """A value as it was before the snapshot process escaped it, as snaplib.lua gives it."""
    def one(match):
        c, rest = match.group(1), match.group(2)
        if c == 'u' and rest in UNICODE_ESCAPES:
            return UNICODE_ESCAPES[rest]
        return ESCAPES.get(c, '\\' + c) + rest
    return re.sub(r'\\(.)([0-9A-Fa-f]{0,4})', one, value, flags=re.S)


def read_result(path):
    """The result file's fields and points, unescaped, line by line as snaplib.lua reads it."""
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8')
    fields = {key: unescaped(value)
              for key, value in re.findall(r'([^=\n]+)=([^\n]*)', text)}
    points = []
    for i in range(int(fields['points'])):
        points.append({k.split('.', 2)[2]: v for k, v in fields.items()
                       if k.startswith('point.%d.' % i)})
    return fields, points


def luminance(css):
    channels = [int(v) / 255 for v in re.findall(r'\d+', css)[:3]]
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def snap(v):
    return math.floor(v + 0.5)


def rmse(shot, rect, jpeg, work):
    """The thumbnail's pixels in shot against the JPEG scaled to the thumbnail's size."""
    # Where Chromium paints it: the box's edges snapped to whole pixels.
    x, y = snap(rect['x']), snap(rect['y'])
    w, h = snap(rect['x'] + rect['w']) - x, snap(rect['y'] + rect['h']) - y
    if w <= 2 * INSET or h <= 2 * INSET:
        return None
    inner = '%dx%d+%d+%d' % (w - 2 * INSET, h - 2 * INSET, INSET, INSET)
    shown, scaled = os.path.join(work, 'shown.png'), os.path.join(work, 'scaled.png')
    subprocess.run(['convert', shot, '-crop', '%dx%d+%d+%d' % (w, h, x, y), '+repage',
                    '-crop', inner, '+repage', shown], check=True)
    # The JPEG on standard input: ImageMagick reads "[...]" in a file name as frames to pick.
    with open(jpeg, 'rb') as f:
        subprocess.run(['convert', 'jpeg:-', '-resize', '%dx%d!' % (w, h), '-crop', inner,
                        '+repage', scaled], stdin=f, check=True)
    out = subprocess.run(['compare', '-metric', 'RMSE', shown, scaled, 'null:'],
                         capture_output=True, text=True).stderr
    match = re.search(r'\(([0-9.e+-]+)\)', out)
    return float(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser(description='A contact sheet in headless Chromium.')
    parser.add_argument('browser')
    parser.add_argument('page')
    parser.add_argument('--across', type=int, default=3)
    parser.add_argument('--shot')
    options = parser.parse_args()
    page, across = os.path.abspath(options.page), options.across
    folder = os.path.dirname(page)
    gcid = os.path.basename(page)[:-len('.html')]
    fields, points = read_result(os.path.join(folder, gcid + '.result'))
    page_url = 'file://' + urllib.parse.quote(page)
    folder_url = page_url.rsplit('/', 1)[0] + '/'
    failures = []

    def fail(text):
        failures.append(text)
        print('FAIL ' + text)

    with open(page, 'rb') as f:
        source = f.read().decode('utf-8')
    print('%s: %d bytes, %d points' % (page, len(source.encode()), len(points)))
    for pattern, what in ((r'<script', 'a script'), (r'\son[a-z]+\s*=', 'an event handler'),
                          (r'url\(|@import', 'a style that fetches'),
                          (r'(src|href)\s*=\s*["\']?[a-z][a-z0-9+.-]*:', 'an absolute link')):
        if re.search(pattern, source, re.I):
            fail('the page has %s' % what)

    signal.signal(signal.SIGALRM, timed_out)
    signal.alarm(240)
    work = tempfile.mkdtemp(prefix='sheet-check-')
    browser = Browser(options.browser, work)
    try:
        browser.open_page()
        for width in WIDTHS:
            browser.call('Emulation.setDeviceMetricsOverride',
                         {'width': width, 'height': HEIGHT, 'deviceScaleFactor': 1,
                          'mobile': False})
            browser.events.clear()
            browser.call('Page.navigate', {'url': page_url})
            browser.wait('Page.loadEventFired')
            fetched = {e['params']['request']['url'] for e in browser.events
                       if e.get('method') == 'Network.requestWillBeSent'}
            for url in sorted(fetched):
                if not url.startswith(folder_url):
                    fail('%d px: fetched %s, not beside the page' % (width, url))
            wanted = {page_url} | {folder_url + urllib.parse.quote(p['still']) for p in points
                                   if p['status'] == 'written'}
            for url in sorted(wanted - fetched):
                fail('%d px: %s was not loaded' % (width, url))
            view = measure(browser)
            if width == 1280 and options.shot:
                # 64 colours without dithering: a small file, the text still sharp.
                save_screen(browser, os.path.join(work, 'screen.png'))
                subprocess.run(['convert', os.path.join(work, 'screen.png'), '-strip',
                                '+dither', '-colors', '64', 'PNG8:' + options.shot],
                               check=True)
            check_view('%d px' % width, view, points, fields, folder, folder_url, None, work,
                       across, fail)
            # The whole page in one screen, for its pixels: a window as tall as the page,
            # measured again (without a scroll bar its columns may be wider).
            height = view['scrollHeight']
            while True:
                browser.call('Emulation.setDeviceMetricsOverride',
                             {'width': width, 'height': height, 'deviceScaleFactor': 1,
                              'mobile': False})
                view = measure(browser)
                if view['scrollHeight'] <= height:
                    break
                height = view['scrollHeight']
            shot = os.path.join(work, 'shot-%d.png' % width)
            save_screen(browser, shot)
            check_view('%d px, the whole page' % width, view, points, fields, folder,
                       folder_url, shot, work, across, fail)
        check_colours(browser, fail)
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print('%d failures' % len(failures))
        sys.exit(1)


def check_view(at, view, points, fields, folder, folder_url, shot, work, across, fail):
    if view['scrollWidth'] > view['clientWidth']:
        fail('%s: the page scrolls sideways (%d px wide in %d)' % (
            at, view['scrollWidth'], view['clientWidth']))
    items = view['items']
    if len(items) != len(points):
        fail('%s: %d items for %d points' % (at, len(items), len(points)))
    rows = {}
    for i, (item, point) in enumerate(zip(items, points)):
        name = 'point %d' % i
        if point['requested'] not in item['caption']:
            fail('%s: %s is labelled %r, not with %s asked' % (
                at, name, item['caption'], point['requested']))
        rect = item['rect']
        if rect is None or rect['x'] < 0 or rect['x'] + rect['w'] > view['clientWidth'] + 0.5:
            fail('%s: %s is not inside the window: %s' % (at, name, rect))
            continue
        if point['status'] != 'written':
            if item['still']:
                fail('%s: %s has no still (%s) but shows one' % (at, name, point['reason']))
            elif point['reason'] not in item['text']:
                fail('%s: %s box says %r, not why (%s)' % (at, name, item['text'],
                                                            point['reason']))
            continue
        if not item['still']:
            fail('%s: %s shows no still (%s)' % (at, name, point['still']))
            continue
        if point['frame'] not in item['caption']:
            fail('%s: %s is labelled %r, not with its frame (%s)' % (
                at, name, item['caption'], point['frame']))
        rows.setdefault(round(rect['y']), []).append(rect)
        still_url = folder_url + urllib.parse.quote(point['still'])
        if '/' in item['href'] or ':' in item['href'] or item['src'] != item['href']:
            fail('%s: %s links to %r, shows %r: not its name beside the page' % (
                at, name, item['href'], item['src']))
        if item['hrefUrl'] != still_url or item['srcUrl'] != still_url:
            fail('%s: %s links to %s, not %s' % (at, name, item['hrefUrl'], still_url))
        nw, nh = item['natural']
        if not item['complete'] or nw == 0:
            fail('%s: %s (%s) did not load' % (at, name, point['still']))
            continue
        if [nw, nh] != [int(fields.get('width', 0)), int(fields.get('height', 0))]:
            fail('%s: %s is %dx%d, the result file says %sx%s' % (
                at, name, nw, nh, fields.get('width'), fields.get('height')))
        # Shown as a player shows it: its pixels at the aspect the result file gives.
        num, _, den = fields.get('pixel_aspect', '1:1').partition(':')
        shown_w = nw * int(num) / int(den)
        if abs(rect['h'] - rect['w'] * nh / shown_w) > 1:
            fail('%s: %s is shown %.1fx%.1f, not at its aspect %.0fx%d' % (
                at, name, rect['w'], rect['h'], shown_w, nh))
        if shot is None:
            continue
        error = rmse(shot, rect, os.path.join(folder, point['still']), work)
        if error is None or error >= TOLERANCE:
            fail('%s: %s shown at %.1fx%.1f+%.1f+%.1f is not its JPEG (RMSE %s)' % (
                at, name, rect['w'], rect['h'], rect['x'], rect['y'], error))
    most = max((len(r) for r in rows.values()), default=0)
    print('%s: %d across, page %dx%d' % (at, most, view['clientWidth'], view['scrollHeight']))
    stills = sum(len(r) for r in rows.values())
    if at.startswith('1280 ') and most < min(across, stills):
        fail('%s: %d thumbnails across, not %d' % (at, most, across))


def check_colours(browser, fail):
    """Dark and light schemes: each readable (contrast of at least 7), and they differ."""
    seen = {}
    for scheme in ('light', 'dark'):
        browser.call('Emulation.setEmulatedMedia',
                     {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
        colours = browser.call('Runtime.evaluate', {
            'expression': '[getComputedStyle(document.body).color,'
                          ' getComputedStyle(document.body).backgroundColor]',
            'returnByValue': True})['result']['value']
        seen[scheme] = colours
        if contrast(*colours) < 7:
            fail('%s scheme: text %s on %s is hard to read' % (scheme, *colours))
    if not luminance(seen['light'][1]) > 0.5 > luminance(seen['dark'][1]):
        fail('the page does not follow the scheme: light %s, dark %s' % (seen['light'],
                                                                          seen['dark']))


if __name__ == '__main__':
    main()
