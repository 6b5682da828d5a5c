// What the sign-in pages share: saying how a sign-in ended (the page's text, and window.__result
// for the browser tests), and following "auth_status" of a connection data route while it is
// "pending", 30 s at most (or the time given). Load it after the page's element with the id "status" (and the link
// back to the app, "back", hidden until the sign-in has ended; after a success the page follows
// it by itself 3 s later).
window.signin = (function () {
  const status = document.getElementById('status');
  const back = document.getElementById('back');
  const show = function (text, ok) {
    status.textContent = text;
    window.__result = {ok: ok, text: text};
    if (!back) return;
    back.hidden = false;
    if (ok) setTimeout(function () { location.assign(back.href); }, 3000);
  };
  // Asks `url` until its "auth_status" is no longer "pending" (for at most `limitMs`, 30 s when
  // not given); the promise gives that value.
  const follow = function (url, limitMs) {
    const until = Date.now() + (limitMs || 30000);
    const ask = function () {
      return fetch(url, {credentials: 'same-origin', cache: 'no-store'})
        .then(function (answer) {
          if (!answer.ok) throw new Error('the connection data was refused (' + answer.status + ')');
          return answer.json();
        })
        .then(function (data) {
          const state = String(data.auth_status || '');
          if (state !== 'pending') return state;
          if (Date.now() >= until) throw new Error('no answer came in time');
          return new Promise(function (done) { setTimeout(done, 500); }).then(ask);
        });
    };
    return ask();
  };
  // The service sent the browser back here with the authorization code and the state value of
  // the sign-in request; both go on to the plugin's `token` route, which exchanges the code. The
  // exchange answers later: the page follows "auth_status" of `data` and says "connected" only
  // once the token is stored. `service` names the service in the page's texts; `codeName` is the
  // query member the service hands the code over in ("code" when not given).
  const finish = function (service, token, data, codeName) {
    const query = new URLSearchParams(location.search);
    if (query.get('error')) {
      show(service + ' did not grant access: ' + query.get('error'), false);
      return;
    }
    const code = query.get(codeName || 'code') || '';
    const state = query.get('state') || '';
    // The code is not left in the address bar or the history.
    history.replaceState(null, '', location.pathname);
    fetch(token + '?code=' + encodeURIComponent(code) + '&state=' + encodeURIComponent(state),
          {credentials: 'same-origin', cache: 'no-store'})
      .then(function (answer) {
        if (!answer.ok) throw new Error('the sign-in request was refused (' + answer.status + ')');
        return answer.json();
      })
      .then(function (body) {
        // "pending" or "Successful": the code is on its way.
        if (body.result !== 'pending' && body.result !== 'Successful') throw new Error('the code could not be exchanged');
        status.textContent = 'Waiting for ' + service + ' to confirm the sign-in\u2026';
        return follow(data);
      })
      .then(function (now) {
        if (now !== 'signed in') throw new Error(now || 'no sign-in was recorded');
        show(service + ' is connected. Back to the connection settings in a moment.', true);
      })
      .catch(function (e) { show('The ' + service + ' sign-in did not finish: ' + e.message, false); });
  };
  return {show: show, follow: follow, finish: finish};
})();
