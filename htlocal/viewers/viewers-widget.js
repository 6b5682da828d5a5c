// The viewers widget: who is in chat now, kept from the program's "refresh", "join" and "part"
// messages ({"viewerid","nick","roles","icon"} items).
(function () {
  'use strict';
  var viewers = new Map();

  function ownPath(value) {
    return typeof value === 'string' && value.charAt(0) === '/' && value.charAt(1) !== '/';
  }
  function draw() {
    var list = document.getElementById('viewers');
    list.replaceChildren();
    Array.from(viewers.values())
      .sort(function (a, b) { return String(a.nick).localeCompare(String(b.nick)); })
      .forEach(function (v) {
        var item = document.createElement('li');
        if (ownPath(v.icon)) {
          var img = document.createElement('img');
          img.src = v.icon;
          img.alt = '';
          item.append(img);
        }
        var nick = document.createElement('span');
        nick.textContent = v.nick === undefined || v.nick === null ? '' : String(v.nick);
        item.append(nick);
        if (v.roles) {
          var roles = document.createElement('small');
          roles.textContent = String(v.roles);
          item.append(roles);
        }
        list.append(item);
      });
    document.getElementById('count').textContent =
      viewers.size === 0 ? 'Nobody in chat yet.' : viewers.size === 1 ? '1 viewer in chat' : viewers.size + ' viewers in chat';
  }
  ChirpadooWidget.onMessage(function (msg) {
    var items = Array.isArray(msg.items) ? msg.items : [];
    if (msg.control === 'refresh') viewers.clear();
    if (msg.control === 'refresh' || msg.control === 'join') {
      items.forEach(function (v) { if (v && v.viewerid !== undefined) viewers.set(String(v.viewerid), v); });
    } else if (msg.control === 'part') {
      items.forEach(function (v) { if (v) viewers.delete(String(v.viewerid)); });
    } else {
      return;
    }
    draw();
  });
})();
