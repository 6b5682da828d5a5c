// A connector's status widget: its switch, its connection and its stream, as the plugin's feed
// reports them every ten seconds, and the connection in the streamer's words when the feed sends
// them. The page's address names the three lines (?plugin=Twitch&comms=Chat&stream=Stream), so that
// every connector shares this page.
(function () {
  'use strict';
  var kWords = { Ready: 'ready', Disabled: 'off' };
  var query = new URLSearchParams(location.search);
  var parts = ['plugin', 'comms', 'stream'];
  parts.forEach(function (part) {
    var label = query.get(part);
    if (label) document.querySelector('[data-part="' + part + '"] .muted').textContent = label;
  });
  ChirpadooWidget.onMessage(function (msg) {
    parts.forEach(function (part) {
      if (typeof msg[part] !== 'string') return;
      document.querySelector('[data-part="' + part + '"] strong').textContent = kWords[msg[part]] || msg[part];
    });
    // The connection in the streamer's words, from the connectors that send it.
    if (typeof msg.connectionStatus === 'string') {
      var line = document.querySelector('[data-part="connectionStatus"]');
      line.querySelector('strong').textContent = msg.connectionStatus;
      line.hidden = false;
    }
  });
})();
