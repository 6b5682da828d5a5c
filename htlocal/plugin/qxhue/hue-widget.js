// The Hue widget: the rooms with "on" and "off", the scenes with "recall". Each button posts to
// the plugin's set route; the answer (or the bridge's message, such as a pairing alert relayed by
// the dashboard) is shown as text.
(function () {
  'use strict';
  function say(text) {
    document.getElementById('answer').textContent = text;
  }
  function post(route, id, value) {
    var query = '?id=' + encodeURIComponent(id) + '&field=onoff&value=' + (value ? 'true' : 'false');
    return fetch(route + query, { method: 'POST', credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (a) { say(a && typeof a.result === 'string' ? a.result : 'Done'); })
      .catch(function () { say('The program did not answer'); });
  }
  function button(label, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }
  // The grid answer's rows: [id, name, ...] cells; names are the bridge's text, never markup.
  function rowsOf(grid) {
    return grid && Array.isArray(grid.rows) ? grid.rows.filter(function (r) { return r && Array.isArray(r.cell); }) : [];
  }
  function textOf(cell) {
    var holder = document.createElement('template');
    holder.innerHTML = cell === undefined || cell === null ? '' : String(cell);
    return holder.content.textContent;
  }
  function draw(listId, emptyId, rows, controls) {
    var list = document.getElementById(listId);
    list.replaceChildren.apply(list, rows.map(function (row) {
      var item = document.createElement('li');
      var name = document.createElement('span');
      name.className = 'name';
      name.textContent = textOf(row.cell[1]);
      item.append(name);
      controls(row.id).forEach(function (c) { item.append(c); });
      return item;
    }));
    document.getElementById(emptyId).hidden = rows.length > 0;
  }
  function load() {
    var grid = function (route) {
      return fetch(route + '?rows=100&page=1&sidx=name&sord=asc', { credentials: 'same-origin', cache: 'no-store' })
        .then(function (r) { return r.json(); });
    };
    grid('/plugin/qxhue/data/groups').then(function (g) {
      draw('rooms', 'no-rooms', rowsOf(g), function (id) {
        return [button('on', function () { post('/plugin/qxhue/set/group', id, true); }),
                button('off', function () { post('/plugin/qxhue/set/group', id, false); })];
      });
    }).catch(function () { say('The rooms could not be read'); });
    grid('/plugin/qxhue/data/scenes').then(function (g) {
      draw('scenes', 'no-scenes', rowsOf(g), function (id) {
        return [button('recall', function () { post('/plugin/qxhue/set/scene', id, true); })];
      });
    }).catch(function () { say('The scenes could not be read'); });
  }
  ChirpadooWidget.onMessage(function (msg) {
    if (msg && msg.data && typeof msg.data.msg === 'string') say(msg.data.msg);
    if (msg && msg.control === 'refresh') load();
  });
  load();
})();
