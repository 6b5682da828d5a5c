#!/usr/bin/python3
"""Headless Chromium for the browser tests, driven through its DevTools protocol.

Two ways to run it:

  cdp_driver.py --once <browser> <url> <out.json> [expression]
      Opens the URL and evaluates the JavaScript expression (default: the page's
      window.__result) until it gives a JSON text other than "null"; writes that value (or
      {"error": ...}) to out.json.

  cdp_driver.py <browser> <width> <height>
      Reads one JSON command per line on standard input and answers each with one JSON line on
      standard output ({"ok": true, ...} or {"error": "..."}). Every command may name a "tab"
      (default "main"); a tab is opened by the first command that names it.

      {"cmd": "open", "url": u}                load u and wait for its load event
      {"cmd": "open", "url": u, "fresh": true} the same by way of about:blank: loaded again even
                                              where u differs from the one shown only after "#"
      {"cmd": "eval", "expression": e}        the value of e (promises awaited)
      {"cmd": "wait", "expression": e, "timeout": ms}
                                              until e gives a true value; that value
      {"cmd": "click", "selector": s}         a mouse click in the middle of the element
      {"cmd": "type", "selector": s, "text": t}
                                              click it, select what it holds, type t over it
      {"cmd": "key", "key": "Enter"}          one key (Enter, Tab, Escape, Backspace, arrows)
      {"cmd": "choose", "selector": s, "text": t}
                                              pick the option whose text is t in a <select>
      {"cmd": "files", "selector": s, "paths": [p, ...]}
                                              put these files into a file input (it fires
                                              "change" as a user's choice does)
      {"cmd": "drag", "selector": s, "dx": x, "dy": y}
                                              press in the middle, move by (x, y), release
      {"cmd": "screenshot", "path": p}        a PNG of the tab's view
      {"cmd": "viewport", "width": w, "height": h}
                                              the view's size (every tab, and new ones)
      {"cmd": "login", "user": u, "password": p}
                                              answer HTTP login questions with these
      {"cmd": "login", "refuse": true}        answer them with "cancel" (the page gets the 401)
      {"cmd": "guard", "origins": [o, ...]}   from now on, refuse every request to any other
                                              origin before it is sent (data: stays allowed)
      {"cmd": "blocked"}                      the requests the guard refused
      {"cmd": "hold", "part": p}              from now on, requests whose address holds p get
                                              no answer until "release" (a slow server's)
      {"cmd": "release"}                      the held requests, and later ones, go on
      {"cmd": "problems", "clear": true}      console errors, exceptions, failed requests,
                                              HTTP errors and dialogs seen so far
      {"cmd": "requests", "clear": false}     the address of every request the tabs made
      {"cmd": "close", "tab": t}              closes a tab
      {"cmd": "reset"}                        every tab closed, cookies, storage, cache, logins,
                                              guard, records and view size forgotten: the
                                              browser is as it was started
      {"cmd": "quit"}

      click, type, key, drag and screenshot bring their tab to the front first, as a user's
      input and look do.

Certificates made by a test are taken (--ignore-certificate-errors).
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import websockets

KEYS = {
    'Enter': ('Enter', 'Enter', 13, '\r'),
    'Tab': ('Tab', 'Tab', 9, None),
    'Escape': ('Escape', 'Escape', 27, None),
    'Backspace': ('Backspace', 'Backspace', 8, None),
    'Delete': ('Delete', 'Delete', 46, None),
    'ArrowLeft': ('ArrowLeft', 'ArrowLeft', 37, None),
    'ArrowUp': ('ArrowUp', 'ArrowUp', 38, None),
    'ArrowRight': ('ArrowRight', 'ArrowRight', 39, None),
    'ArrowDown': ('ArrowDown', 'ArrowDown', 40, None),
    ' ': (' ', 'Space', 32, ' '),
}


class Failure(Exception):
    pass


# JavaScript's idea of a true value, for what Runtime.evaluate handed back (an empty object or
# list is true there).
def truthy(value):
    if value is None or value is False or value == '':
        return False
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value == 0:
        return False
    return True


class Browser:
    def __init__(self, path, width=1280, height=800):
        self.path = path
        self.width = width
        self.height = height
        self.mobile = False
        self.next_id = 0
        self.waiting = {}
        self.tabs = {}
        self.targets = {}
        self.loads = {}
        self.problems = []
        self.requests = []
        self.urls = {}
        self.login = None
        self.guard = None
        self.blocked = []
        # The part of an address whose requests wait for "release", and those waiting.
        self.hold = None
        self.held = []
        self.proc = None
        self.cdp = None
        self.profile = None
        self.context = None
        self.gone = set()
        self.initial = (width, height)
        # The tab in front (the one last opened or handed input), None when not known.
        self.front = None

    async def start(self):
        self.profile = tempfile.mkdtemp(prefix='cdp-')
        self.proc = subprocess.Popen(
            [self.path, '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
             '--no-default-browser-check', '--ignore-certificate-errors', '--remote-debugging-port=0',
             '--user-data-dir=' + self.profile, '--window-size=%d,%d' % (self.width, self.height),
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--disable-default-apps', '--disable-extensions', '--metrics-recording-only',
             # The omnibox popup's two hidden pages each take a renderer at start and at every reset.
             '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,'
             'WebUIOmniboxPopup,WebUIOmniboxAimPopup',
             'about:blank'],
            # A group of its own: stopping it ends its renderer, GPU and network processes too.
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        endpoint = await asyncio.get_running_loop().run_in_executor(None, self._endpoint)
        if not endpoint:
            raise Failure('no browser endpoint')
        # The browser is killed, not asked to close: nothing waits for a closing handshake.
        self.cdp = await websockets.connect(endpoint, max_size=None, ping_interval=None, close_timeout=0.1)
        asyncio.get_running_loop().create_task(self._read())
        await self._new_context()

    # The tabs live in a browser context of their own (cookies, storage, cache, logins): "reset"
    # throws it away and starts a clean one, as a browser started afresh would be.
    async def _new_context(self):
        self.context = (await self.call('Target.createBrowserContext'))['browserContextId']

    async def reset(self):
        self.gone.update(self.tabs.values())
        self.tabs.clear()
        self.front = None
        self.targets.clear()
        self.loads.clear()
        if self.context:
            await self.call('Target.disposeBrowserContext', {'browserContextId': self.context})
        self.problems.clear()
        self.requests.clear()
        self.urls.clear()
        self.blocked.clear()
        self.hold = None
        self.held.clear()
        self.login = None
        self.guard = None
        self.width, self.height = self.initial
        self.mobile = False
        await self._new_context()

    def _endpoint(self):
        for line in self.proc.stderr:
            if 'DevTools listening on ' in line:
                endpoint = line.split('DevTools listening on ', 1)[1].strip()
                # The rest of the browser's output is read and dropped, so that it never blocks.
                threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
                return endpoint
        return None

    def stop(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.proc = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)

    async def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        n = self.next_id
        msg = {'id': n, 'method': method, 'params': params or {}}
        if session:
            msg['sessionId'] = session
        future = asyncio.get_running_loop().create_future()
        self.waiting[n] = future
        await self.cdp.send(json.dumps(msg))
        try:
            answer = await asyncio.wait_for(future, timeout)
        finally:
            self.waiting.pop(n, None)
        if 'error' in answer:
            raise Failure('%s: %s' % (method, answer['error'].get('message')))
        return answer.get('result', {})

    async def _read(self):
        async for text in self.cdp:
            msg = json.loads(text)
            if 'id' in msg:
                future = self.waiting.get(msg['id'])
                if future and not future.done():
                    future.set_result(msg)
                continue
            try:
                self._event(msg.get('method'), msg.get('params', {}), msg.get('sessionId'))
            except Exception as e:  # an event we could not read must not end the driver
                self.problems.append({'kind': 'driver', 'text': repr(e)})

    def _tab_of(self, session):
        for name, s in self.tabs.items():
            if s == session:
                return name
        return '?'

    def _spawn(self, coro):
        asyncio.get_running_loop().create_task(coro)

    def _event(self, method, p, session):
        if session in self.gone:
            return  # a tab thrown away with its context: nothing of it counts now
        tab = self._tab_of(session)
        if method == 'Page.loadEventFired':
            waiter = self.loads.get(session)
            if waiter and not waiter.done():
                waiter.set_result(True)
        elif method == 'Runtime.exceptionThrown':
            d = p.get('exceptionDetails', {})
            text = (d.get('exception') or {}).get('description') or d.get('text', '')
            self.problems.append({'kind': 'exception', 'tab': tab, 'text': text, 'url': d.get('url', '')})
        elif method == 'Runtime.consoleAPICalled' and p.get('type') in ('error', 'assert'):
            parts = [str(a.get('value', a.get('description', ''))) for a in p.get('args', [])]
            self.problems.append({'kind': 'console', 'tab': tab, 'text': ' '.join(parts)})
        elif method == 'Log.entryAdded' and p.get('entry', {}).get('level') == 'error':
            e = p['entry']
            self.problems.append({'kind': 'log', 'tab': tab, 'text': e.get('text', ''), 'url': e.get('url', '')})
        elif method == 'Network.requestWillBeSent':
            url = p.get('request', {}).get('url', '')
            self.urls[p.get('requestId')] = url
            self.requests.append({'tab': tab, 'url': url, 'method': p.get('request', {}).get('method', '')})
        elif method == 'Network.responseReceived':
            status = p.get('response', {}).get('status', 0)
            if status >= 400:
                self.problems.append({'kind': 'http', 'tab': tab, 'status': status,
                                      'url': p.get('response', {}).get('url', '')})
        elif method == 'Network.loadingFailed':
            self.problems.append({'kind': 'failed', 'tab': tab, 'url': self.urls.get(p.get('requestId'), ''),
                                  'text': p.get('errorText', ''), 'canceled': bool(p.get('canceled'))})
        elif method == 'Page.javascriptDialogOpening':
            self.problems.append({'kind': 'dialog', 'tab': tab, 'text': p.get('message', ''), 'type': p.get('type')})
            self._spawn(self.call('Page.handleJavaScriptDialog', {'accept': False}, session))
        elif method == 'Fetch.requestPaused':
            url = p.get('request', {}).get('url', '')
            if self.guard is not None and not url.startswith('data:') and \
                    not any(url == o or url.startswith(o + '/') for o in self.guard):
                self.blocked.append({'tab': tab, 'url': url})
                self._spawn(self.call('Fetch.failRequest', {'requestId': p['requestId'],
                                                            'errorReason': 'BlockedByClient'}, session))
            elif self.hold is not None and self.hold in url:
                self.held.append((session, p['requestId']))
            else:
                self._spawn(self.call('Fetch.continueRequest', {'requestId': p['requestId']}, session))
        elif method == 'Fetch.authRequired':
            if self.login and self.login != 'refuse':
                answer = {'response': 'ProvideCredentials', 'username': self.login[0], 'password': self.login[1]}
            else:
                answer = {'response': 'CancelAuth'}
            self._spawn(self.call('Fetch.continueWithAuth', {'requestId': p['requestId'],
                                                             'authChallengeResponse': answer}, session))

    # Requests pass through here only while a login, a guard or a hold is set: each one waits for
    # an answer.
    async def _fetch(self, session):
        if self.login or self.guard is not None or self.hold is not None:
            await self.call('Fetch.enable', {'handleAuthRequests': bool(self.login)}, session)

    async def _viewport(self, session):
        await self.call('Emulation.setDeviceMetricsOverride',
                        {'width': self.width, 'height': self.height, 'deviceScaleFactor': 1, 'mobile': self.mobile},
                        session)

    async def tab(self, name):
        if name in self.tabs:
            return self.tabs[name]
        params = {'url': 'about:blank'}
        if self.context:
            params['browserContextId'] = self.context
        target = await self.call('Target.createTarget', params)
        attached = await self.call('Target.attachToTarget', {'targetId': target['targetId'], 'flatten': True})
        session = attached['sessionId']
        self.tabs[name] = session
        self.front = name  # a new tab opens in front
        self.targets[name] = target['targetId']
        for domain in ('Page', 'Runtime', 'Network', 'Log'):
            await self.call(domain + '.enable', {}, session)
        await self._fetch(session)
        await self._viewport(session)
        return session

    async def evaluate(self, session, expression, timeout=60):
        r = await self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True,
                                                 'awaitPromise': True}, session, timeout)
        if 'exceptionDetails' in r:
            d = r['exceptionDetails']
            raise Failure((d.get('exception') or {}).get('description') or d.get('text', 'exception'))
        return r.get('result', {}).get('value')

    async def centre(self, session, selector):
        where = await self.evaluate(session, '''(() => {
            const e = document.querySelector(%s);
            if (!e) return null;
            e.scrollIntoView({block: 'center', inline: 'center'});
            const r = e.getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height};
        })()''' % json.dumps(selector))
        if not where:
            raise Failure('no element for %s' % selector)
        if where['w'] == 0 and where['h'] == 0:
            raise Failure('the element for %s is not shown' % selector)
        return where['x'], where['y']

    # `buttons` 1: the left button is down (a move then carries it too, as a drag's moves do).
    async def mouse(self, session, kind, x, y, buttons=0):
        pressed = kind != 'mouseMoved' or buttons != 0
        params = {'type': kind, 'x': x, 'y': y, 'button': 'left' if pressed else 'none', 'buttons': buttons}
        if kind != 'mouseMoved':
            params['clickCount'] = 1
        await self.call('Input.dispatchMouseEvent', params, session)

    async def key(self, session, name):
        if name not in KEYS:
            raise Failure('unknown key %s' % name)
        key, code, keycode, text = KEYS[name]
        down = {'type': 'keyDown' if text else 'rawKeyDown', 'key': key, 'code': code,
                'windowsVirtualKeyCode': keycode, 'nativeVirtualKeyCode': keycode}
        if text:
            down['text'] = text
        await self.call('Input.dispatchKeyEvent', down, session)
        await self.call('Input.dispatchKeyEvent', {'type': 'keyUp', 'key': key, 'code': code,
                                                   'windowsVirtualKeyCode': keycode,
                                                   'nativeVirtualKeyCode': keycode}, session)

    # Navigates the tab and waits for the page's load event (none comes when only the part after
    # "#" changed).
    async def load(self, session, url, c):
        waiter = asyncio.get_running_loop().create_future()
        self.loads[session] = waiter
        r = await self.call('Page.navigate', {'url': url}, session)
        if r.get('errorText'):
            raise Failure('%s: %s' % (url, r['errorText']))
        if r.get('loaderId'):
            await asyncio.wait_for(waiter, c.get('timeout', 60000) / 1000)

    async def run(self, c):
        cmd = c.get('cmd')
        name = c.get('tab', 'main')
        if cmd == 'quit':
            return {'ok': True, 'quit': True}
        if cmd == 'reset':
            await self.reset()
            return {'ok': True}
        if cmd == 'problems':
            found = list(self.problems)
            if c.get('clear', True):
                self.problems.clear()
            return {'ok': True, 'value': found}
        if cmd == 'requests':
            found = list(self.requests)
            if c.get('clear', False):
                self.requests.clear()
            return {'ok': True, 'value': found}
        if cmd == 'login':
            self.login = 'refuse' if c.get('refuse') else (c.get('user', ''), c.get('password', ''))
            for session in self.tabs.values():
                await self._fetch(session)
            return {'ok': True}
        if cmd == 'guard':
            self.guard = [o.rstrip('/') for o in c.get('origins', [])]
            for session in self.tabs.values():
                await self._fetch(session)
            return {'ok': True}
        if cmd == 'blocked':
            return {'ok': True, 'value': list(self.blocked)}
        if cmd == 'hold':
            self.hold = c['part']
            for session in self.tabs.values():
                await self._fetch(session)
            return {'ok': True}
        if cmd == 'release':
            self.hold = None
            held, self.held = self.held, []
            for session, request in held:
                if session in self.gone:
                    continue
                try:
                    await self.call('Fetch.continueRequest', {'requestId': request}, session)
                except Failure:
                    pass  # the page let go of it meanwhile (it moved on)
            return {'ok': True, 'released': len(held)}
        if cmd == 'viewport':
            self.width, self.height = int(c['width']), int(c['height'])
            self.mobile = bool(c.get('mobile', self.width < 600))
            for session in self.tabs.values():
                await self._viewport(session)
            return {'ok': True}
        if cmd == 'close':
            if self.tabs.pop(name, None):
                await self.call('Target.closeTarget', {'targetId': self.targets.pop(name)})
                if self.front == name:
                    self.front = None
            return {'ok': True}
        session = await self.tab(name)
        if cmd in ('click', 'type', 'key', 'drag', 'screenshot') and self.front != name:
            # A user clicks, types and looks in the tab in front. A tab behind another draws no
            # frames: the browser answered each of its mouse events only after a 5 s wait for
            # one, and its picture after 15 s.
            await self.call('Page.bringToFront', {}, session)
            self.front = name
        if cmd == 'open':
            if c.get('fresh'):
                await self.load(session, 'about:blank', c)
            await self.load(session, c['url'], c)
            return {'ok': True}
        if cmd == 'eval':
            return {'ok': True, 'value': await self.evaluate(session, c['expression'], c.get('timeout', 60000) / 1000)}
        if cmd == 'wait':
            end = time.monotonic() + c.get('timeout', 30000) / 1000
            value = None
            while True:
                try:
                    value = await self.evaluate(session, c['expression'])
                except Failure:
                    value = None
                if truthy(value):
                    return {'ok': True, 'value': value}
                if time.monotonic() > end:
                    raise Failure('timed out waiting for %s (last value %s)' % (c['expression'], json.dumps(value)))
                await asyncio.sleep(0.05)
        if cmd == 'click':
            x, y = await self.centre(session, c['selector'])
            await self.mouse(session, 'mouseMoved', x, y)
            await self.mouse(session, 'mousePressed', x, y, 1)
            await self.mouse(session, 'mouseReleased', x, y)
            return {'ok': True}
        if cmd == 'type':
            x, y = await self.centre(session, c['selector'])
            await self.mouse(session, 'mousePressed', x, y, 1)
            await self.mouse(session, 'mouseReleased', x, y)
            await self.evaluate(session, '''(() => {
                const e = document.querySelector(%s);
                e.focus();
                if (typeof e.select === 'function') e.select();
            })()''' % json.dumps(c['selector']))
            if c.get('text', ''):
                await self.call('Input.insertText', {'text': c['text']}, session)
            else:
                await self.key(session, 'Backspace')
            return {'ok': True}
        if cmd == 'key':
            await self.key(session, c['key'])
            return {'ok': True}
        if cmd == 'choose':
            # A select's options may still be on their way (filled from an options route): the
            # choice waits for the option, as a user waits for the list to fill.
            script = '''(() => {
                const s = document.querySelector(%s);
                if (!s) return false;
                const o = [...s.options].find((o) => o.textContent.trim() === %s);
                if (!o) return false;
                s.focus();
                s.value = o.value;
                s.dispatchEvent(new Event('input', {bubbles: true}));
                s.dispatchEvent(new Event('change', {bubbles: true}));
                return true;
            })()''' % (json.dumps(c['selector']), json.dumps(c['text']))
            end = time.monotonic() + 15
            done = await self.evaluate(session, script)
            while not done and time.monotonic() < end:
                await asyncio.sleep(0.05)
                done = await self.evaluate(session, script)
            if not done:
                raise Failure('no option "%s" in %s' % (c['text'], c['selector']))
            return {'ok': True}
        if cmd == 'files':
            document = await self.call('DOM.getDocument', {'depth': 0}, session)
            found = await self.call('DOM.querySelector', {'nodeId': document['root']['nodeId'],
                                                          'selector': c['selector']}, session)
            if not found.get('nodeId'):
                raise Failure('no element for %s' % c['selector'])
            await self.call('DOM.setFileInputFiles', {'files': c['paths'], 'nodeId': found['nodeId']}, session)
            return {'ok': True}
        if cmd == 'drag':
            x, y = await self.centre(session, c['selector'])
            dx, dy = float(c.get('dx', 0)), float(c.get('dy', 0))
            await self.mouse(session, 'mouseMoved', x, y)
            await self.mouse(session, 'mousePressed', x, y, 1)
            steps = 8
            for i in range(1, steps + 1):
                await self.mouse(session, 'mouseMoved', x + dx * i / steps, y + dy * i / steps, 1)
            await self.mouse(session, 'mouseReleased', x + dx, y + dy)
            return {'ok': True}
        if cmd == 'screenshot':
            shot = await self.call('Page.captureScreenshot', {'format': 'png', 'optimizeForSpeed': True}, session)
            with open(c['path'], 'wb') as f:
                f.write(base64.b64decode(shot['data']))
            return {'ok': True}
        raise Failure('unknown command %s' % cmd)


async def interactive(browser):
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)
    threading.Thread(target=reader, daemon=True).start()
    await browser.start()
    print(json.dumps({'ok': True, 'ready': True}), flush=True)
    while True:
        line = await lines.get()
        if line is None:
            return
        if not line.strip():
            continue
        try:
            command = json.loads(line)
            answer = await browser.run(command)
        except Exception as e:
            answer = {'error': str(e) or repr(e)}
        if answer.get('quit'):
            # The browser goes before the answer: the caller may go on at once, and the closed
            # connection ends the reader without a closing handshake to wait for.
            browser.stop()
            print(json.dumps(answer), flush=True)
            return
        print(json.dumps(answer), flush=True)


async def once(browser, url, expression):
    try:
        await browser.start()
        session = await browser.tab('main')
        await browser.call('Page.navigate', {'url': url}, session)
        end = time.time() + 90
        while time.time() < end:
            try:
                value = await browser.evaluate(session, expression)
            except Failure:
                value = None
            if value and value != 'null':
                return json.loads(value)
            await asyncio.sleep(0.05)
        return {'error': 'no result'}
    finally:
        browser.stop()


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == '--once':
        browser = Browser(sys.argv[2])
        expression = sys.argv[5] if len(sys.argv) > 5 else 'JSON.stringify(window.__result || null)'
        try:
            result = asyncio.run(once(browser, sys.argv[3], expression))
        except Exception as e:
            result = {'error': str(e) or repr(e)}
        finally:
            browser.stop()
        with open(sys.argv[4], 'w') as f:
            json.dump(result, f)
        return
    browser = Browser(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1280,
                      int(sys.argv[3]) if len(sys.argv) > 3 else 800)
    try:
        asyncio.run(interactive(browser))
    except Exception as e:
        print(json.dumps({'error': str(e) or repr(e)}), flush=True)
    finally:
        browser.stop()


if __name__ == '__main__':
    main()
