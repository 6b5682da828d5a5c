// The bridge between a widget's page and the dashboard that shows it in a frame. A widget opens
// no socket: the dashboard hands it the messages whose "widget" is its name and sends what it
// sends on its own feed. Both sides only talk to this server's pages.
//
//   ChirpadooWidget.onMessage((msg) => { ... });
//   ChirpadooWidget.send('widgetSize', { width: 300, height: 200 });
(function () {
  'use strict';
  var own = location.origin;
  var handlers = [];
  var early = [];

  window.addEventListener('message', function (event) {
    if (event.origin !== own || event.source !== window.parent) return;
    var data = event.data;
    if (data && data.chirpadoo === 'theme') {
      useTheme(data.href);
      return;
    }
    if (!data || data.chirpadoo !== 'message') return;
    if (!handlers.length) {
      if (early.length < 200) early.push(data.message);
      return;
    }
    handlers.forEach(function (fn) { fn(data.message); });
  });

  // The dashboard's theme: a style sheet of this server, or none.
  function useTheme(href) {
    var old = document.getElementById('chirpadoo-theme');
    if (old) old.remove();
    if (typeof href !== 'string' || href.indexOf(own + '/') !== 0) return;
    var sheet = document.createElement('link');
    sheet.id = 'chirpadoo-theme';
    sheet.rel = 'stylesheet';
    sheet.href = href;
    document.head.append(sheet);
  }

  // The five XML entities, decoded once ("&amp;lt;" stays "&lt;"): texts that come escaped are
  // shown as text, never parsed.
  var kEntities = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&apos;': "'" };

  window.ChirpadooWidget = {
    // The widget's name (the dashboard names the frame after it).
    name: window.name,
    // True when the page is opened by itself (a streaming program's browser source, a tab): no
    // dashboard hands it anything, so it can show nothing of the program's state.
    alone: window.parent === window,
    // What a page opened by itself says in place of its contents.
    aloneText: 'This widget works only on the dashboard: add it there, or open the dashboard.',
    // An element with a class and a text (set as text).
    el: function (tag, className, text) {
      var e = document.createElement(tag);
      if (className) e.className = className;
      if (text !== undefined) e.textContent = text;
      return e;
    },
    // Seconds since 1970 as the local "hh:mm"; "" for no time.
    clock: function (ts) {
      var seconds = Number(ts);
      if (!Number.isFinite(seconds) || seconds <= 0) return '';
      return new Date(seconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    },
    // An icon image of a path on this server; null for anything else.
    icon: function (path) {
      if (typeof path !== 'string' || !/^\/[A-Za-z0-9_\-/.]*$/.test(path) || path.indexOf('..') >= 0) return null;
      var img = document.createElement('img');
      img.src = path;
      img.alt = '';
      return img;
    },
    decode: function (text) {
      return String(text === undefined || text === null ? '' : text).replace(/&(amp|lt|gt|quot|apos);/g, function (m) {
        return kEntities[m];
      });
    },
    onMessage: function (fn) {
      if (typeof fn !== 'function') return;
      handlers.push(fn);
      early.splice(0).forEach(function (m) { fn(m); });
    },
    send: function (control, message) {
      if (window.parent === window) return;
      window.parent.postMessage({ chirpadoo: 'send', message: { feed: window.name, control: control, message: message } }, own);
    },
  };

  function ready() {
    if (window.parent !== window) window.parent.postMessage({ chirpadoo: 'ready' }, own);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
