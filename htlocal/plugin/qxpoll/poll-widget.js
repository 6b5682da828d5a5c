// The poll results widget: every enabled poll from the plugin's "items" message, a bar per
// choice with its votes and share, or the newest text answers.
(function () {
  'use strict';
  // Text answers are kept with & < > " ' written as entities: decoded once, shown as text.
  var kEntities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  function decode(text) {
    return String(text === undefined || text === null ? '' : text).replace(/&(amp|lt|gt|quot|apos);/g, function (_, name) {
      return kEntities[name];
    });
  }
  function asText(value) {
    return value === undefined || value === null ? '' : String(value);
  }
  function node(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function drawPoll(item) {
    var box = node('section', 'poll');
    box.dataset.id = asText(item.id);
    box.append(node('h3', null, '#' + asText(item.id) + ' ' + asText(item.q)));
    var total = Number(item.totalanswers) || 0;
    box.append(node('div', 'total', total === 1 ? '1 answer' : total + ' answers'));
    var answers = Array.isArray(item.answers) ? item.answers : [];
    if (item.type === 'choice') {
      answers.forEach(function (a) {
        var share = Math.max(0, Math.min(100, Number(a.share) || 0));
        var choice = node('div', 'choice');
        var label = node('div', 'label');
        label.append(node('span', 'answer', asText(a.answer)));
        label.append(node('span', 'votes', asText(a.votes) + ' (' + share + '%)'));
        var track = node('div', 'track');
        var bar = node('div', 'bar');
        bar.style.width = share + '%';
        track.append(bar);
        choice.append(label, track);
        box.append(choice);
      });
    } else if (item.type === 'text') {
      var list = node('ul', 'texts');
      answers.slice(0, 20).forEach(function (a) { list.append(node('li', null, decode(a.answer))); });
      box.append(list);
    }
    return box;
  }
  // Opened by itself it would say "No poll is on." while one is: it says where it works instead.
  if (ChirpadooWidget.alone) {
    document.getElementById('empty').textContent = ChirpadooWidget.aloneText;
    return;
  }
  ChirpadooWidget.onMessage(function (msg) {
    if (msg.control !== 'items' || !Array.isArray(msg.items)) return;
    var polls = document.getElementById('polls');
    polls.replaceChildren.apply(polls, msg.items.filter(function (i) { return i && typeof i === 'object'; }).map(drawPoll));
    document.getElementById('empty').hidden = msg.items.length > 0;
  });
})();
