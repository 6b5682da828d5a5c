# A stand-in of the YouTube IFrame API for the music player page: GET /iframe_api answers a
# script whose YT.Player plays each video for one second (state 1, then 0 after a second) and
# keeps the ids it was asked to load in window.chirpadooLoaded. Arguments: port (0: one the
# system chooses) and the file into which it writes the port once it listens. Serves 127.0.0.1
# until killed.
import http.server, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_http

port, ready = int(sys.argv[1]), sys.argv[2]

SCRIPT = b"""
(function () {
  window.chirpadooLoaded = [];
  function Player(id, opts) {
    var self = this, timer = 0, ev = (opts && opts.events) || {};
    var host = document.getElementById(id);
    if (host) host.textContent = 'video stand-in';
    function state(s) { if (ev.onStateChange) ev.onStateChange({ target: self, data: s }); }
    self.getCurrentTime = function () { return 0; };
    self.getDuration = function () { return 1; };
    self.setVolume = function () {};
    self.playVideo = function () {};
    self.pauseVideo = function () {};
    self.stopVideo = function () { clearTimeout(timer); };
    self.loadVideoById = function (o) {
      clearTimeout(timer);
      window.chirpadooLoaded.push(o && o.videoId);
      setTimeout(function () { state(1); timer = setTimeout(function () { state(0); }, 1000); }, 0);
    };
    setTimeout(function () { if (ev.onReady) ev.onReady({ target: self }); }, 0);
  }
  window.YT = { Player: Player };
  if (typeof window.onYouTubeIframeAPIReady === 'function') window.onYouTubeIframeAPIReady();
})();
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/iframe_api":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/javascript")
        self.send_header("Content-Length", str(len(SCRIPT)))
        self.end_headers()
        self.wfile.write(SCRIPT)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
standin_http.announce(ready, server.server_address[1])
server.serve_forever()
