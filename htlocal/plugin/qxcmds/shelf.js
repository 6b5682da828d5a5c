// The command shelf: the buttons the commands plugin sends ("clear", then "items"). A press goes
// back on the shelf's feed as {"control": "exe", "message": {"cmdId": n}}; the plugin answers
// every press with the chat command each item names ("!horn"), which the button shows.
(function () {
  'use strict';
  var holder = document.querySelector('.buttons');
  ChirpadooWidget.onMessage(function (msg) {
    if (msg.control === 'clear') {
      holder.replaceChildren();
    } else if (msg.control === 'items' && msg.data && Array.isArray(msg.data.items)) {
      holder.replaceChildren();
      msg.data.items.slice().sort(function (a, b) { return (Number(a.order) || 0) - (Number(b.order) || 0); })
        .forEach(function (item) {
          if (!item || typeof item !== 'object') return;
          var button = document.createElement('button');
          button.type = 'button';
          if (typeof item.icon === 'string' && item.icon.charAt(0) === '/' && item.icon.charAt(1) !== '/') {
            var icon = document.createElement('img');
            icon.src = item.icon;
            icon.alt = '';
            button.append(icon);
          }
          // The command the button says in chat, with the button's own label beside it.
          var command = document.createElement('span');
          command.className = 'cmd';
          command.textContent = String(item.cmd || '');
          button.append(command, document.createTextNode(' ' + String(item.label || '')));
          var id = Number(item.cmdid) || 0;
          button.addEventListener('click', function () { ChirpadooWidget.send('exe', { cmdId: id }); });
          holder.append(button);
        });
    }
    document.body.dataset.buttons = String(holder.children.length);
  });
})();
