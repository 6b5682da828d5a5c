#pragma once
// Headless Chromium for the browser tests, driven through its DevTools protocol by a small
// python3 script: where the browser is, and the script.
#include <filesystem>
#include <string>

namespace webtest {

inline std::string Browser() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (std::filesystem::exists(path)) return path;
    return std::string();
}

// Starts headless Chromium, opens the URL in a new tab and evaluates the JavaScript expression
// (argument 4; default: the page's window.__result) until it gives a JSON text other than
// "null"; writes that value (or {error}). Certificates made by a test are taken.
inline const char* kBrowserDriver = R"PY(
import asyncio, json, subprocess, sys, tempfile, time
import websockets
browser, url, out = sys.argv[1], sys.argv[2], sys.argv[3]
expression = sys.argv[4] if len(sys.argv) > 4 else 'JSON.stringify(window.__result || null)'
profile = tempfile.mkdtemp()
p = subprocess.Popen([browser, '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
                      '--ignore-certificate-errors', '--remote-debugging-port=0', '--user-data-dir=' + profile,
                      'about:blank'], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
endpoint = None
for line in p.stderr:
    if 'DevTools listening on ' in line:
        endpoint = line.split('DevTools listening on ', 1)[1].strip()
        break
async def main():
    async with websockets.connect(endpoint, max_size=None) as cdp:
        n = 0
        async def call(method, params=None, session=None):
            nonlocal n
            n += 1
            msg = {'id': n, 'method': method, 'params': params or {}}
            if session:
                msg['sessionId'] = session
            await cdp.send(json.dumps(msg))
            while True:
                r = json.loads(await cdp.recv())
                if r.get('id') == n:
                    return r
        t = await call('Target.createTarget', {'url': url})
        s = await call('Target.attachToTarget', {'targetId': t['result']['targetId'], 'flatten': True})
        session = s['result']['sessionId']
        end = time.time() + 90
        while time.time() < end:
            r = await call('Runtime.evaluate', {'expression': expression, 'returnByValue': True}, session)
            value = r.get('result', {}).get('result', {}).get('value')
            if value and value != 'null':
                return json.loads(value)
            await asyncio.sleep(0.2)
        return {'error': 'no result'}
try:
    result = asyncio.run(main()) if endpoint else {'error': 'no browser endpoint'}
finally:
    p.kill()
json.dump(result, open(out, 'w'))
)PY";

}  // namespace webtest
