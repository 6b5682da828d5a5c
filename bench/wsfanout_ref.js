// The reference for the websocket fan-out benchmark: the same broadcasts from a Node `ws` server
// (installed by bench/wsfanout_bench.sh into a temporary folder).
//   node wsfanout_ref.js <port> <clients> <broadcasts>
const { WebSocketServer } = require('ws');
const [port, clients, broadcasts] = process.argv.slice(2).map(Number);
const wss = new WebSocketServer({ port, host: '127.0.0.1', handleProtocols: (p) => (p.has('QXWSOverlay') ? 'QXWSOverlay' : false) });
let sent = 0;
let timer = null;
function alert(seq) {
  const head = `{"seq":${seq},"t0":${process.hrtime.bigint()},"type":"alert","text":"`;
  return head + 'x'.repeat(200 - head.length - 2) + '"}';
}
wss.on('connection', (ws) => {
  ws.setNoDelay?.(true);
  if (wss.clients.size >= clients && timer === null) {
    timer = setInterval(() => {
      if (sent >= broadcasts) { clearInterval(timer); return; }
      const text = alert(sent++);
      for (const c of wss.clients) c.send(text);
    }, 5);
  }
});
console.log('ready');
