// The Discord status widget: the plugin's switch, the gateway and the voice connection, as the
// plugin's feed reports them every ten seconds.
(function () {
  'use strict';
  var kWords = { Ready: 'ready', Disabled: 'off' };
  ChirpadooWidget.onMessage(function (msg) {
    ['plugin', 'comms', 'stream'].forEach(function (part) {
      if (typeof msg[part] !== 'string') return;
      document.getElementById(part).textContent = kWords[msg[part]] || msg[part];
    });
  });
})();
