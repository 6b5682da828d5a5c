// Requests to the program's routes, and what their answers mean to the page.

export class HttpError extends Error {
  constructor(status, url, answer) {
    super(`${url} answered ${status}`);
    this.status = status;
    this.answer = answer;
  }
}

// The address with parameters added (values of null or undefined are left out).
export function withParams(url, params) {
  if (!params) return url;
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    query.append(name, typeof value === 'object' ? JSON.stringify(value) : String(value));
  }
  const text = query.toString();
  if (!text) return url;
  return url + (url.includes('?') ? '&' : '?') + text;
}

// One request; the answer as {status, kind, value}: kind "json" (value parsed), "html", "text",
// or "redirect" (never followed: the page decides what a redirect means).
export async function send(url, options = {}) {
  const method = options.method || 'GET';
  const init = { method, redirect: 'manual', cache: 'no-store', credentials: 'same-origin', headers: {} };
  let target = url;
  if (method === 'GET' || method === 'HEAD') {
    target = withParams(url, options.params);
  } else if (options.form) {
    init.body = options.form;
  } else if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
    init.headers['Content-Type'] = 'application/json';
  }
  const response = await fetch(target, init);
  if (response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400)) {
    return { status: response.status, kind: 'redirect', value: null };
  }
  const type = (response.headers.get('content-type') || '').toLowerCase();
  const text = await response.text();
  let answer = { status: response.status, kind: 'text', value: text };
  if (type.includes('json')) {
    try {
      answer = { status: response.status, kind: 'json', value: text.trim() === '' ? null : JSON.parse(text) };
    } catch (e) {
      answer = { status: response.status, kind: 'text', value: text };
    }
  } else if (type.includes('html')) {
    answer = { status: response.status, kind: 'html', value: text };
  }
  return answer;
}

// A GET of a JSON route; throws an HttpError unless it answered 200 with JSON.
export async function getJson(url, params) {
  const answer = await send(url, { params });
  if (answer.status !== 200 || answer.kind !== 'json') throw new HttpError(answer.status, url, answer);
  return answer.value;
}

// A GET of a text route.
export async function getText(url) {
  const answer = await send(url);
  if (answer.status !== 200) throw new HttpError(answer.status, url, answer);
  return String(answer.value);
}

// The member of an object whatever the case of its name.
function memberNoCase(object, name) {
  for (const key of Object.keys(object)) if (key.toLowerCase() === name) return object[key];
  return undefined;
}

// What an answer says, as {text, error, message}: a {"title","result"} object as "title: result"
// (with its "message", the refusal's reason, after it), an error status with its result, and
// "Done" (or the page's own text for a redirect or an HTML page) for anything else. Any status
// from 400 up and a "Failed" result are errors: nothing was stored.
export function describe(answer, texts) {
  const value = answer.kind === 'json' ? answer.value : null;
  let error = answer.kind !== 'redirect' && answer.status >= 400;
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const title = memberNoCase(value, 'title');
    const result = memberNoCase(value, 'result');
    const message = memberNoCase(value, 'message');
    if (String(result) === 'Failed') error = true;
    const parts = [title, result].filter((p) => p !== undefined && p !== null && p !== '').map(String);
    if (parts.length) {
      const said = { text: parts.join(': '), error };
      if (message !== undefined && message !== null && message !== '') {
        said.message = String(message);
        said.text += ` (${said.message})`;
      }
      return said;
    }
  }
  if (error) return { text: `Failed (${answer.status})`, error: true };
  if (answer.kind === 'redirect' && texts && texts.redirect) return { text: texts.redirect, error: false };
  if (answer.kind === 'html' && texts && texts.html) return { text: texts.html, error: false };
  return { text: 'Done', error: false };
}

// Resolves once the address answers at all (any status), trying every `everyMs`; false after
// `limitMs`. Used to find a program that moved or came back.
export async function waitForAnswer(base, everyMs, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await answers(base)) return true;
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
  return false;
}

// True when something answers at the address (an opaque answer counts).
export async function answers(base) {
  try {
    await fetch(`${base}/favicon.ico`, { mode: 'no-cors', cache: 'no-store' });
    return true;
  } catch (e) {
    return false;
  }
}
