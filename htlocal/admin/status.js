// The application's status widget: the running version and the plugins that are on.
(function () {
  'use strict';
  var kRefreshMs = 60000;

  function get(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error(url + ' answered ' + r.status);
      return r.json();
    });
  }
  // A grid cell's text (cells are HTML built by the program), parsed inertly.
  function cellText(html) {
    var t = document.createElement('template');
    t.innerHTML = html === undefined || html === null ? '' : String(html);
    return t.content.textContent;
  }
  function refresh() {
    get('/version').then(function (v) {
      document.getElementById('version').textContent = (v.current && v.current.title) || 'unknown';
    }).catch(function () {});
    get('/plugins/data?rows=1000&sidx=name&sord=asc').then(function (a) {
      var list = document.getElementById('plugins');
      list.replaceChildren();
      (a.rows || []).forEach(function (row) {
        var cells = row.cell || [];
        if (cellText(cells[0]) !== '\u2714') return;
        var item = document.createElement('li');
        item.textContent = cellText(cells[1]);
        list.append(item);
      });
    }).catch(function () {});
  }
  refresh();
  setInterval(refresh, kRefreshMs);
})();
