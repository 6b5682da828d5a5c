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
  return {show: show, follow: follow};
})();
