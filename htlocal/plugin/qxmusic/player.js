// The music player widget. It keeps its own "ChirpadooWS" socket: the bot sends it the songs
// to play ("load": a YouTube video, or the text of a song the bot plays from a local file) and
// the play controls; the page reports its state back ("status", "playing", "stopped", "error")
// and sends what its buttons ask for. The YouTube IFrame API comes from the plugin's setting
// ytApiUrl (never from the page's address), once the first video is to play. Without it (no
// address, no network, a blocked address) videos are skipped and the bot plays its local songs.
(function () {
  'use strict';
  var kFeed = 'qxmusic_player';
  var kVideoId = /^[A-Za-z0-9_-]{11}$/;
  var kStatusMs = 5000;
  var kRetryMs = 3000;
  var kIdle = 'Nothing is playing.';
  var socket = null;
  var yt = null;
  var ytReady = false;
  var ytFailed = false;
  var pending = null;
  var current = '';
  var local = false;
  var playing = false;
  var volume = 100;

  function $(id) { return document.getElementById(id); }
  function show(id, text) { $(id).textContent = text; }
  function whole(v) { return typeof v === 'number' && isFinite(v) ? Math.round(v) : 0; }
  function clampVolume(v) { return Math.max(0, Math.min(100, whole(v))); }

  function send(control, value, message, extra) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    var m = { feed: kFeed, control: control };
    if (value !== undefined) m.value = value;
    if (message !== undefined) m.message = message;
    if (extra) for (var k in extra) m[k] = extra[k];
    socket.send(JSON.stringify(m));
  }

  function offset() {
    try {
      return yt && ytReady ? Math.max(0, Math.floor(yt.getCurrentTime() || 0)) : 0;
    } catch (e) {
      return 0;
    }
  }
  // The song text line is always there; the video player once its script came.
  function sendStatus() {
    send('status', { ytready: ytReady, ytfailed: ytFailed, locready: true, offset: offset(), isplaying: playing });
  }

  function stopVideo() {
    pending = null;
    if (yt && ytReady) yt.stopVideo();
  }

  // A video the page cannot play is ended at once, so that the jukebox goes on.
  function skipVideo(id) {
    current = '';
    playing = false;
    send('stopped', 1, { videoid: id });
  }

  // The video player will not come: what waited for it is skipped, and the bot learns that only
  // local songs play here.
  function videoPlayerFailed(line) {
    ytFailed = true;
    sendStatus();
    show('state', line);
    if (pending) {
      var id = pending.id;
      pending = null;
      skipVideo(id);
    }
  }

  function loadVideo(id, start) {
    if (ytFailed) {
      show('state', 'A YouTube song was skipped: the YouTube player could not be loaded.');
      skipVideo(id);
      return;
    }
    local = false;
    current = id;
    playing = false;
    $('video').hidden = false;
    show('song', 'YouTube: ' + id);
    if (!ytReady) {
      pending = { id: id, start: start };
      loadVideoApi();
      return;
    }
    yt.setVolume(volume);
    yt.loadVideoById({ videoId: id, startSeconds: start });
  }

  // A "load" for the video player: the JSON text {"videoid", "offset"}, or a bare video id.
  function videoOf(text) {
    var id = text;
    var start = 0;
    if (text.charAt(0) === '{') {
      try {
        var o = JSON.parse(text);
        id = typeof o.videoid === 'string' ? o.videoid : '';
        start = Math.max(0, whole(o.offset));
      } catch (e) {
        id = '';
      }
    }
    return kVideoId.test(id) ? { id: id, start: start } : null;
  }

  function onControl(msg) {
    var value = whole(msg.value);
    var text = typeof msg.message === 'string' ? msg.message : '';
    switch (msg.control) {
      case 'load':
        if (value === 1) {
          var video = videoOf(text);
          if (video) loadVideo(video.id, video.start);
          else show('state', 'A song without a playable video was skipped.');
        } else {
          // A local song: the bot plays it, the page shows its name.
          stopVideo();
          local = true;
          current = '';
          $('video').hidden = true;
          show('song', text);
        }
        break;
      case 'play':
        if (!local && yt && ytReady) yt.playVideo();
        break;
      case 'paused':
        if (!local && yt && ytReady) yt.pauseVideo();
        break;
      case 'next':
      case 'prev':
        stopVideo();
        current = '';
        local = false;
        playing = false;
        show('song', kIdle);
        break;
      case 'volume':
        volume = clampVolume(msg.value);
        show('volume', String(volume));
        if (yt && ytReady) yt.setVolume(volume);
        break;
      default:
        break;
    }
  }

  function onVideoState(event) {
    if (event.data === 1) {
      playing = true;
      send('playing', 1, { duration: Math.max(0, Math.round(yt.getDuration() || 0)) });
    } else if (event.data === 2) {
      playing = false;
      send('playing', 0);
    } else if (event.data === 0) {
      playing = false;
      var id = current;
      current = '';
      send('stopped', 1, { videoid: id });
    }
  }

  // A video that cannot play is reported, then ended, so that the jukebox goes on.
  function onVideoError(event) {
    send('error', undefined, undefined, { msg: 'YouTube player error ' + String(event && event.data) });
    if (current) {
      var id = current;
      current = '';
      playing = false;
      send('stopped', 1, { videoid: id });
    }
  }

  window.onYouTubeIframeAPIReady = function () {
    yt = new window.YT.Player('yt', {
      width: '100%',
      height: '100%',
      playerVars: { playsinline: 1, rel: 0 },
      events: {
        onReady: function () {
          ytReady = true;
          yt.setVolume(volume);
          if (pending) {
            var p = pending;
            pending = null;
            loadVideo(p.id, p.start);
          }
          sendStatus();
        },
        onStateChange: onVideoState,
        onError: onVideoError,
      },
    });
  };

  // The video player's script is fetched for the first video, not before.
  var apiAsked = false;
  function loadVideoApi() {
    if (apiAsked) return;
    apiAsked = true;
    fetch('/plugin/qxmusic/data/plugin', { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (settings) {
        var url = settings && typeof settings.ytApiUrl === 'string' ? settings.ytApiUrl : '';
        if (!/^https?:\/\//i.test(url)) {
          videoPlayerFailed('The YouTube player has no address; YouTube songs are skipped, only local songs play.');
          return;
        }
        var script = document.createElement('script');
        script.src = url;
        script.onerror = function () {
          send('error', undefined, undefined, { msg: 'the YouTube IFrame API could not be loaded' });
          videoPlayerFailed('The YouTube player could not be loaded; YouTube songs are skipped, only local songs play.');
        };
        document.head.append(script);
      })
      .catch(function () { show('state', 'The player settings could not be read.'); });
  }

  function connect() {
    var scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    socket = new WebSocket(scheme + '://' + location.host + '/ws', 'ChirpadooWS');
    socket.addEventListener('open', function () {
      show('state', '');
      sendStatus();
    });
    socket.addEventListener('message', function (event) {
      var msg;
      try {
        msg = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (msg && typeof msg === 'object' && msg.feed === kFeed && msg.widget === kFeed) onControl(msg);
    });
    socket.addEventListener('close', function () {
      show('state', 'Not connected to Chirpadoo; trying again.');
      setTimeout(connect, kRetryMs);
    });
  }

  function buttons() {
    $('playpause').addEventListener('click', function () { send('playpause'); });
    $('next').addEventListener('click', function () { send('next'); });
    $('prev').addEventListener('click', function () { send('prev'); });
    $('like').addEventListener('click', function () { send('like'); });
    $('hate').addEventListener('click', function () { send('hate'); });
    $('quieter').addEventListener('click', function () { send('volume', -10, 'change'); });
    $('louder').addEventListener('click', function () { send('volume', 10, 'change'); });
  }

  buttons();
  show('song', kIdle);
  connect();
  // The bot forgets that the page is ready when a dashboard leaves or reloads its widgets.
  setInterval(sendStatus, kStatusMs);
})();
