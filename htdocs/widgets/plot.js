// A connector's viewer plot: every "plotdata" item is a point at the time it arrived, one line per
// figure the page's address names (?x=In%20chat&y=Watching: the items' "x" and "y"), so that every
// connector shares this page. The newest figures stand in the legend.
(function () {
  'use strict';
  var kKeep = 240;             // points kept: 40 minutes at one every ten seconds
  var kWidth = 300, kHeight = 120;
  var svgNs = 'http://www.w3.org/2000/svg';
  var query = new URLSearchParams(location.search);
  var series = ['x', 'y'].filter(function (k) { return query.get(k); })
    .map(function (k, i) { return { key: k, label: query.get(k), index: i }; });
  var points = [];
  var svg = document.querySelector('svg');
  var legend = document.querySelector('.legend');

  function figure(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  function draw() {
    document.body.dataset.points = String(points.length);
    document.querySelector('.empty').hidden = points.length > 0;
    while (svg.firstChild) svg.firstChild.remove();
    legend.replaceChildren();
    if (!points.length) return;
    var first = points[0].t, span = Math.max(1, points[points.length - 1].t - first);
    var top = 1;
    points.forEach(function (p) { series.forEach(function (s) { top = Math.max(top, p[s.key]); }); });
    series.forEach(function (s) {
      var line = document.createElementNS(svgNs, 'polyline');
      line.setAttribute('class', 'series s' + s.index);
      line.setAttribute('points', points.map(function (p) {
        var x = points.length === 1 ? kWidth : (p.t - first) / span * kWidth;
        var y = kHeight - p[s.key] / top * (kHeight - 4) - 2;
        return x.toFixed(1) + ',' + y.toFixed(1);
      }).join(' '));
      svg.append(line);
      var item = document.createElement('li');
      var mark = document.createElement('span');
      mark.className = 'mark s' + s.index;
      var text = document.createElement('span');
      text.textContent = s.label + ': ' + points[points.length - 1][s.key];
      item.append(mark, text);
      legend.append(item);
    });
  }

  ChirpadooWidget.onMessage(function (msg) {
    if (msg.control !== 'plotdata' || !Array.isArray(msg.items)) return;
    var now = Date.now();
    msg.items.forEach(function (item) {
      if (item && typeof item === 'object') points.push({ t: now, x: figure(item.x), y: figure(item.y) });
    });
    if (points.length > kKeep) points.splice(0, points.length - kKeep);
    draw();
  });
  draw();
})();
