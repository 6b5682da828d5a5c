// A connector's status widget: its switch, its connection and its stream, as the plugin's feed
// reports them every ten seconds; the connection in the connector's own words when it sends them. The
// page's address names the three lines (?plugin=Twitch&comms=Chat&stream=Stream), so that every
// connector shares this page.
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
    // A connector that tells its connection in words ("Reconnecting (attempt 2, next try in 4 s)",
    // "Signed out or token refused: sign in again") is shown as it says.
    if (typeof msg.connectionStatus === 'string') {
      document.querySelector('[data-part="comms"] strong').textContent = msg.connectionStatus;
    }
  });
})();
