// The viewer queue widget: the line, head first. A message marked "line" is the whole line;
// otherwise its items change it: "join" adds a viewer at the end, "part" takes out their first
// place, "announce" takes the head off. The "next" and "skip" buttons call the head up or drop
// it.
(function () {
  'use strict';
  var line = [];
  function draw() {
    var list = document.getElementById('line');
    list.replaceChildren.apply(list, line.map(function (nick) {
      var item = document.createElement('li');
      item.textContent = nick;  // names are viewers' text: never markup
      return item;
    }));
    document.getElementById('empty').hidden = line.length > 0;
  }
  function nickOf(item) {
    return item.msg === undefined || item.msg === null ? '' : String(item.msg);
  }
  // Opened by itself it would say "Nobody is in the line." while viewers wait, and its buttons
  // would reach nobody: it says where it works instead.
  if (ChirpadooWidget.alone) {
    document.querySelector('.controls').hidden = true;
    document.getElementById('empty').textContent = ChirpadooWidget.aloneText;
    return;
  }
  ChirpadooWidget.onMessage(function (msg) {
    if (msg.control !== undefined || !Array.isArray(msg.items)) return;
    var items = msg.items.filter(function (i) { return i && typeof i === 'object'; });
    if (msg.line === true) {
      line = items.map(nickOf);
    } else {
      items.forEach(function (item) {
        if (item.action === 'join') {
          line.push(nickOf(item));
        } else if (item.action === 'part') {
          var at = line.indexOf(nickOf(item));
          if (at >= 0) line.splice(at, 1);
        } else if (item.action === 'announce') {
          line.shift();
        }
      });
    }
    draw();
  });
  document.getElementById('next').addEventListener('click', function () { ChirpadooWidget.send('next'); });
  document.getElementById('skip').addEventListener('click', function () { ChirpadooWidget.send('skip'); });
  draw();
})();
