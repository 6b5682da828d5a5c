// The viewer-events widget: the alerts fired for viewers, newest first, each with its time, the
// service's icon, the event and the viewer's name. Names come escaped: decoded once, shown as text.
(function () {
  'use strict';
  var kMaxItems = 200;
  var list = document.getElementById('events');
  var node = ChirpadooWidget.el;

  function draw(item) {
    var li = node('li', 'event');
    li.append(node('small', 'time', ChirpadooWidget.clock(item.ts)));
    var icon = ChirpadooWidget.icon(item.icon);
    if (icon) li.append(icon);
    li.append(node('span', 'msg', ChirpadooWidget.decode(item.msg)));
    li.append(node('small', 'kind', String(item.event === undefined ? '' : item.event)));
    return li;
  }
  function shown() {
    while (list.children.length > kMaxItems) list.lastElementChild.remove();
    document.getElementById('empty').hidden = list.children.length > 0;
  }

  ChirpadooWidget.onMessage(function (msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.control === 'clear') {
      list.replaceChildren();
    } else if (msg.control === 'items' && Array.isArray(msg.data)) {
      msg.data.forEach(function (item) {
        if (item && typeof item === 'object') list.prepend(draw(item));
      });
    }
    shown();
  });
})();
