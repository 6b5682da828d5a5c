// The dashboard: one "ChirpadooWS" socket, the widgets its messages add, place and remove (each
// in a frame), and the offline notice when the socket closes.
import { answers } from './api.js';
import { el, isOwn, notify } from './dom.js';

const kDefaultWidth = 320;
const kDefaultHeight = 240;
const kGap = 12;
const kMinWidth = 120;
const kMinHeight = 80;
const kQueueLimit = 200;
const kAlwaysShown = 'qxapp_status';
const kNarrow = '(max-width: 700px)';

const whole = (value) => (Number.isFinite(Number(value)) ? Math.round(Number(value)) : 0);

// `ctx.widgets`: the answer of "/plugin/definition?widgetsonly=true" to come (a promise).
export function mountDashboard(main, ctx) {
  const canvas = el('div', { class: 'canvas' });
  const offline = el('div', { class: 'offline', role: 'alert', hidden: true });
  const board = el('div', { class: 'dashboard', id: 'dashboard', 'data-socket': 'connecting' }, offline, canvas);
  main.append(el('h1', { class: 'visually-hidden', text: 'Dashboard' }), board);

  const defaults = new Map();
  const widgets = new Map();
  const narrow = window.matchMedia(kNarrow);
  let socket = null;
  let leaving = false;
  let online = null;
  let retrySeconds = 15;
  let retryTimer = 0;

  const send = (feed, control, message) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ feed, control, message }));
  };

  const sizeOf = (w) => {
    const def = defaults.get(w.name) || {};
    return {
      width: w.width > 0 ? w.width : whole(def.width) > 0 ? whole(def.width) : kDefaultWidth,
      height: w.height > 0 ? w.height : whole(def.height) > 0 ? whole(def.height) : kDefaultHeight,
    };
  };

  // The widgets in the order of their definitions (the program puts those of the connections set
  // up first); one without a definition after them, as it came.
  const ordered = () => {
    const names = [...defaults.keys()];
    const rank = (w) => { const i = names.indexOf(w.name); return i < 0 ? names.length : i; };
    return [...widgets.values()].sort((a, b) => rank(a) - rank(b));
  };

  // Placed widgets where they were put; the others side by side around them, a new row when one
  // is full.
  const layout = () => {
    canvas.classList.toggle('stacked', narrow.matches);
    const room = Math.max(canvas.clientWidth, kDefaultWidth);
    const taken = [];
    const all = ordered();
    for (const w of all) if (w.placed) taken.push({ left: w.left, top: w.top, ...sizeOf(w) });
    const blocker = (r) => taken.find((t) => r.left < t.left + t.width && t.left < r.left + r.width &&
                                            r.top < t.top + t.height && t.top < r.top + r.height);
    let x = 0;
    let y = 0;
    let rowHeight = 0;
    let bottom = 0;
    all.forEach((w, i) => { w.node.style.order = String(i); });
    for (const w of all) {
      const size = sizeOf(w);
      w.node.style.width = `${size.width}px`;
      w.node.style.height = `${size.height}px`;
      if (narrow.matches) {
        w.node.style.left = '';
        w.node.style.top = '';
        continue;
      }
      let { top, left } = w;
      if (!w.placed) {
        for (;;) {
          if (x > 0 && x + size.width > room) {
            // A row that holds only placed widgets ends below the first of them to end.
            const ends = taken.filter((t) => t.top < y + size.height && y < t.top + t.height).map((t) => t.top + t.height - y);
            y += Math.max(1, rowHeight > 0 ? rowHeight : Math.min(...ends, size.height)) + kGap;
            x = 0;
            rowHeight = 0;
          }
          const hit = blocker({ left: x, top: y, ...size });
          if (!hit) break;
          x = hit.left + hit.width + kGap;
        }
        left = x;
        top = y;
        taken.push({ left, top, ...size });
        x += size.width + kGap;
        rowHeight = Math.max(rowHeight, size.height);
      }
      w.node.style.left = `${left}px`;
      w.node.style.top = `${top}px`;
      bottom = Math.max(bottom, top + size.height);
    }
    canvas.style.minHeight = narrow.matches ? '' : `${bottom + kGap}px`;
  };

  const deliver = (w, message) => {
    if (w.ready && w.frame.contentWindow) w.frame.contentWindow.postMessage({ chirpadoo: 'message', message }, location.origin);
    else if (w.queue.length < kQueueLimit) w.queue.push(message);
  };

  // Moving and resizing with the pointer (or the arrow keys); each ends with one message.
  const track = (w, handle, onMove, onEnd) => {
    handle.addEventListener('pointerdown', (event) => {
      if (narrow.matches || event.button !== 0) return;
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      const start = { x: event.clientX, y: event.clientY, top: w.top, left: w.left, ...sizeOf(w) };
      if (!w.placed) {
        start.top = parseFloat(w.node.style.top) || 0;
        start.left = parseFloat(w.node.style.left) || 0;
      }
      w.busy = true;
      canvas.classList.add('dragging');
      const move = (e) => onMove(start, e.clientX - start.x, e.clientY - start.y);
      const up = (e) => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        handle.removeEventListener('pointercancel', up);
        move(e);
        canvas.classList.remove('dragging');
        w.busy = false;
        onEnd();
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
      handle.addEventListener('pointercancel', up);
    });
  };
  const kSteps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  const keys = (handle, onStep, onEnd) => {
    handle.addEventListener('keydown', (event) => {
      const step = kSteps[event.key];
      if (!step || narrow.matches) return;
      event.preventDefault();
      const by = event.shiftKey ? 1 : 10;
      onStep(step[0] * by, step[1] * by);
    });
    handle.addEventListener('keyup', (event) => { if (kSteps[event.key] && !narrow.matches) onEnd(); });
  };

  const endMove = (w) => send(w.name, 'widgetPosition', { top: w.top, left: w.left });
  const endSize = (w) => send(w.name, 'widgetSize', { width: w.width, height: w.height });

  const add = (name, data) => {
    if (widgets.has(name)) return;
    const src = data && typeof data.src === 'string' ? data.src : '';
    if (!isOwn(src)) return;
    const def = defaults.get(name) || {};
    const title = String(def.title || name);
    const handle = el('div', { class: 'handle', tabindex: '0', role: 'button', text: title,
                               'aria-label': `${title}: drag or use the arrow keys to move` });
    const corner = el('div', { class: 'corner', tabindex: '0', role: 'button', 'aria-label': `${title}: drag or use the arrow keys to resize` });
    const frame = el('iframe', { name, title, src });
    const node = el('section', { class: 'widget', 'data-widget': name, 'aria-label': title }, handle, frame, corner);
    const settings = data && data.settings && typeof data.settings === 'object' ? data.settings : {};
    const w = { name, node, frame, ready: false, queue: [], busy: false,
                top: whole(settings.top), left: whole(settings.left), width: whole(settings.width), height: whole(settings.height) };
    w.placed = w.top !== 0 || w.left !== 0;
    const moveTo = (top, left) => { w.top = Math.max(0, Math.round(top)); w.left = Math.max(0, Math.round(left)); w.placed = true; layout(); };
    const sizeTo = (width, height) => { w.width = Math.max(kMinWidth, Math.round(width)); w.height = Math.max(kMinHeight, Math.round(height)); layout(); };
    track(w, handle, (s, dx, dy) => moveTo(s.top + dy, s.left + dx), () => endMove(w));
    track(w, corner, (s, dx, dy) => sizeTo(s.width + dx, s.height + dy), () => endSize(w));
    keys(handle, (dx, dy) => { const s = w.placed ? w : { top: parseFloat(node.style.top) || 0, left: parseFloat(node.style.left) || 0 }; moveTo(s.top + dy, s.left + dx); }, () => endMove(w));
    keys(corner, (dx, dy) => { const s = sizeOf(w); sizeTo(s.width + dx, s.height + dy); }, () => endSize(w));
    widgets.set(name, w);
    canvas.append(node);
    layout();
  };

  const onSocketMessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const data = msg.data && typeof msg.data === 'object' ? msg.data : {};
    if (msg.feed === 'dashboard' && msg.control === 'rspoffline') {
      if (typeof data.online === 'string') online = data.online;
      if (whole(data.retry) > 0) retrySeconds = whole(data.retry);
      return;
    }
    if (msg.feed === 'dashboard' && msg.control === 'alert' && typeof data.msg === 'string') {
      // A plugin's message for the streamer (a bridge asking for its link button, say), also
      // handed to that plugin's widgets.
      notify(data.msg, false);
      const service = typeof msg.service === 'string' ? msg.service : '';
      for (const [name, w] of widgets) if (service && (name === service || name.startsWith(`${service}_`))) deliver(w, msg);
      return;
    }
    const name = typeof msg.widget === 'string' ? msg.widget : null;
    if (!name) return;
    if (msg.feed === 'dashboard') {
      const w = widgets.get(name);
      if (msg.control === 'add') add(name, data);
      else if (msg.control === 'remove' && w) {
        w.node.remove();
        widgets.delete(name);
        layout();
        return;
      } else if (msg.control === 'widgetPosition' && w && !w.busy) {
        w.top = whole(data.top);
        w.left = whole(data.left);
        w.placed = w.top !== 0 || w.left !== 0;
        layout();
      } else if (msg.control === 'widgetSize' && w && !w.busy) {
        w.width = whole(data.width);
        w.height = whole(data.height);
        layout();
      } else if (msg.control === 'openurl') {
        // A plugin shows one of its pages in its widget's frame (added when not shown yet).
        const url = typeof data.url === 'string' ? data.url : '';
        if (!isOwn(url)) return;
        if (w) {
          w.ready = false;
          w.frame.src = url;
        } else add(name, { src: url });
        return;
      }
    }
    const w = widgets.get(name);
    if (w) deliver(w, msg);
  };

  // A frame's messages: its bridge says it is ready, or sends on its own feed.
  const onFrameMessage = (event) => {
    if (event.origin !== location.origin) return;
    const w = [...widgets.values()].find((x) => x.frame.contentWindow === event.source);
    const data = event.data;
    if (!w || !data || typeof data !== 'object') return;
    if (data.chirpadoo === 'ready') {
      w.ready = true;
      const theme = document.getElementById('theme');
      event.source.postMessage({ chirpadoo: 'theme', href: theme && !theme.disabled ? theme.href : null }, location.origin);
      for (const m of w.queue.splice(0)) deliver(w, m);
    } else if (data.chirpadoo === 'send' && data.message && typeof data.message === 'object') {
      const m = data.message;
      if (m.feed !== undefined && m.feed !== w.name) return;
      if (typeof m.control !== 'string') return;
      send(w.name, m.control, m.message === undefined ? {} : m.message);
    }
  };

  const showOffline = () => {
    board.dataset.socket = 'closed';
    canvas.hidden = true;
    offline.hidden = false;
    offline.textContent = `Chirpadoo is offline. Trying to reach it again every ${retrySeconds} seconds...`;
    const target = online && /^https?:\/\//.test(online) ? online.replace(/\/+$/, '') : location.origin;
    const tryAgain = async () => {
      if (leaving) return;
      if (await answers(target)) {
        if (new URL(target).origin === location.origin) location.reload();
        else location.href = `${target}/${location.hash}`;
        return;
      }
      retryTimer = setTimeout(tryAgain, retrySeconds * 1000);
    };
    retryTimer = setTimeout(tryAgain, retrySeconds * 1000);
  };

  const connect = () => {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    socket = new WebSocket(`${scheme}://${location.host}/ws`, 'ChirpadooWS');
    socket.addEventListener('open', () => {
      board.dataset.socket = 'open';
      socket.send(JSON.stringify({ feed: 'dashboard', control: 'reqoffline' }));
    });
    socket.addEventListener('message', onSocketMessage);
    socket.addEventListener('close', () => { if (!leaving) showOffline(); });
  };

  window.addEventListener('message', onFrameMessage);
  window.addEventListener('resize', layout);
  narrow.addEventListener('change', layout);

  ctx.widgets
    .then((answer) => {
      for (const d of Array.isArray(answer.widgets) ? answer.widgets : []) if (d && typeof d.name === 'string') defaults.set(d.name, d);
      const status = defaults.get(kAlwaysShown);
      if (status && !leaving) add(kAlwaysShown, { src: status.src });
      for (const w of widgets.values()) {
        const def = defaults.get(w.name);
        if (def && def.title) {
          w.node.querySelector('.handle').textContent = String(def.title);
          w.frame.title = String(def.title);
        }
      }
      layout();
      board.dataset.drawn = 'true';
      // After the next paint: what the benchmark measures the dashboard by.
      requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('chirpadoo-dashboard-drawn')));
    })
    .catch((e) => {
      board.dataset.drawn = 'true';
      ctx.failed(e);
    });
  connect();

  return () => {
    leaving = true;
    clearTimeout(retryTimer);
    window.removeEventListener('message', onFrameMessage);
    window.removeEventListener('resize', layout);
    narrow.removeEventListener('change', layout);
    if (socket) socket.close();
  };
}
