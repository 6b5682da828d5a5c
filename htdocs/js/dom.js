// Small DOM helpers. Text from the program only ever goes in as text (textContent, values).

// An element: `props` are attributes (class, text, on<event> handlers, and any other attribute),
// `children` nodes or texts.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = String(value);
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

let counter = 0;
// A page-wide unique id for label/input pairs.
export function uid(prefix) {
  counter += 1;
  return `${prefix || 'f'}-${counter}`;
}

// An address this page may open: a path on this server, or an http(s) address. Anything else
// (javascript:, data:, file:) gives null.
export function safeHref(value) {
  if (typeof value !== 'string' || value === '') return null;
  try {
    const url = new URL(value, location.href);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return url.href;
  } catch (e) {
    return null;
  }
}

// True for an address on this server (what the page may load by itself).
export function isOwn(value) {
  const href = safeHref(value);
  return href !== null && new URL(href).origin === location.origin;
}

const kLoopbackNames = new Set(['localhost', '127.0.0.1', '[::1]']);

// The address relative to this page when it names the program under another loopback name
// (it answers to every one on its port, while the browser counts each as a site of its own: a
// request from one to another would come without Origin or Referer and be refused).
export function pageAddress(value) {
  const href = safeHref(value);
  if (href === null) return null;
  const url = new URL(href);
  if (url.origin !== location.origin && url.protocol === location.protocol && url.port === location.port &&
      kLoopbackNames.has(url.hostname) && kLoopbackNames.has(location.hostname)) {
    return `${url.pathname}${url.search}${url.hash}`;
  }
  return href;
}

// A link to an address: this server's in the same tab, any other in a new one.
export function link(href, text) {
  const target = pageAddress(href);
  const own = isOwn(target);
  return el('a', { href: target, text, target: own ? null : '_blank', rel: own ? null : 'noopener noreferrer' });
}

const kNoticeLife = 15000;

// A notice in the notice area; `error` ones are announced at once.
export function notify(text, error) {
  const area = document.getElementById('notices');
  if (!area) return;
  const notice = el('div', { class: error ? 'notice error' : 'notice', role: error ? 'alert' : null },
    el('span', { text }),
    el('button', { type: 'button', class: 'close', 'aria-label': 'Close notice', text: '\u00d7',
                   onclick: () => notice.remove() }));
  area.append(notice);
  while (area.children.length > 4) area.firstChild.remove();
  setTimeout(() => notice.remove(), kNoticeLife);
}

// Asks a question in a modal dialog; resolves true for "OK".
export function ask(question) {
  let dialog = document.getElementById('ask');
  if (!dialog) {
    dialog = el('dialog', { id: 'ask', 'aria-labelledby': 'ask-text' },
      el('p', { id: 'ask-text' }),
      el('div', { class: 'buttons' },
        el('button', { type: 'button', id: 'ask-cancel', value: 'cancel', text: 'Cancel' }),
        el('button', { type: 'button', id: 'ask-ok', class: 'primary', value: 'ok', text: 'OK' })));
    document.body.append(dialog);
  }
  dialog.querySelector('#ask-text').textContent = question;
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.removeEventListener('cancel', onCancel);
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancelClick);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const ok = dialog.querySelector('#ask-ok');
    const cancel = dialog.querySelector('#ask-cancel');
    const onOk = () => done(true);
    const onCancelClick = () => done(false);
    const onCancel = (e) => { e.preventDefault(); done(false); };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancelClick);
    dialog.addEventListener('cancel', onCancel);
    dialog.showModal();
    cancel.focus();
  });
}
