// The chat widget: every chat line with its time, the service's icon and the nick, and a line to
// type into (sent to the bot as the streamer). Texts come escaped: decoded once, shown as text.
(function () {
  'use strict';
  var kMaxLines = 300;
  var list = document.getElementById('lines');
  var node = ChirpadooWidget.el;

  function draw(item, dictated) {
    var li = node('li', item.type === 'whisper' ? 'whisper' : dictated ? 'dictation' : 'chat');
    li.append(node('small', 'time', ChirpadooWidget.clock(item.ts)));
    var icon = ChirpadooWidget.icon(item.icon);
    if (icon) li.append(icon);
    li.append(node('span', 'nick', ChirpadooWidget.decode(item.nick)));
    li.append(node('span', 'msg', ChirpadooWidget.decode(item.msg)));
    return li;
  }
  function add(items, dictated) {
    var atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    items.forEach(function (item) {
      if (item && typeof item === 'object') list.append(draw(item, dictated));
    });
    while (list.children.length > kMaxLines) list.firstElementChild.remove();
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  ChirpadooWidget.onMessage(function (msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.control === 'clear') list.replaceChildren();
    else if (Array.isArray(msg.data)) add(msg.data, msg.chat === 'dictation');
  });

  document.getElementById('say').addEventListener('submit', function (event) {
    event.preventDefault();
    var input = document.getElementById('text');
    var text = input.value.trim();
    if (!text) return;
    ChirpadooWidget.send('chat', text);
    input.value = '';
  });
})();
