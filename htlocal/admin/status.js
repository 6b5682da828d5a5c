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
  // The page address a grid cell's link names ("#/..."), else the plugin list.
  function cellHref(html) {
    var t = document.createElement('template');
    t.innerHTML = html === undefined || html === null ? '' : String(html);
    var a = t.content.querySelector('a');
    var href = a ? a.getAttribute('href') || '' : '';
    return /^#\//.test(href) ? href : '#/plugins/plugins/list';
  }
  function refresh() {
    get('/version').then(function (v) {
      document.getElementById('version').textContent = (v.current && v.current.title) || 'unknown';
    }).catch(function () {});
    get('/plugins/data?rows=1000&sidx=name&sord=asc').then(function (a) {
      var list = document.getElementById('plugins');
      var off = 0;
      list.replaceChildren();
      // On: the plugin's own switch; each links to the page where it is switched (in the
      // admin pages, not in this frame).
      (a.rows || []).forEach(function (row) {
        var cells = row.cell || [];
        if (cellText(cells[0]) !== '\u2714') {
          ++off;
          return;
        }
        var item = document.createElement('li');
        var link = document.createElement('a');
        link.textContent = cellText(cells[1]);
        link.href = '/' + cellHref(cells[2]);
        link.target = '_top';
        item.append(link);
        list.append(item);
      });
      var rest = document.getElementById('off');
      rest.replaceChildren();
      if (off > 0) {
        var all = document.createElement('a');
        all.href = '/#/plugins/plugins/list';
        all.target = '_top';
        all.textContent = off + (off === 1 ? ' more is off' : ' more are off');
        rest.append(all);
      }
    }).catch(function () {});
  }
  refresh();
  setInterval(refresh, kRefreshMs);
})();
