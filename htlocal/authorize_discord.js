// Discord sends the browser back here after the streamer added the bot to a server. The bot logs
// in with its own token, so nothing of the address is kept: the code it carries is dropped from
// the address bar and the history, and a refusal is shown.
(function () {
  'use strict';
  var query = new URLSearchParams(location.search);
  history.replaceState(null, '', location.pathname);
  if (query.get('error')) {
    document.getElementById('status').textContent =
      'Discord did not add the bot: ' + (query.get('error_description') || query.get('error'));
  }
})();
