// Shows the last lyrics the plugin found: the service's reply, "result"."track"."text", as text.
(function () {
  const song = document.getElementById('song');
  const lyrics = document.getElementById('lyrics');
  const text = (v) => (typeof v === 'string' ? v : '');
  fetch('/plugin/qxlyrics/data/current', { credentials: 'same-origin' })
    .then((r) => (r.ok ? r.json() : null))
    .then((reply) => {
      const result = reply && typeof reply === 'object' && reply.result && typeof reply.result === 'object' ? reply.result : null;
      if (!result) return;
      const track = result.track && typeof result.track === 'object' ? result.track : {};
      const artist = result.artist && typeof result.artist === 'object' ? result.artist : {};
      song.textContent = [text(artist.name), text(track.name)].filter((s) => s).join(' - ');
      lyrics.textContent = text(track.text) || 'No lyrics in the reply.';
    })
    .catch(() => { lyrics.textContent = 'The lyrics could not be read.'; });
})();
