// Servers on 127.0.0.1 that the real agent's connection check meets in both add-ons' page tests:
// a ledger answering its health check with a status and a Date of its choosing, a proxy that
// refuses every tunnel, and a port nobody listens on.
import http from 'node:http';

function listen(server) {
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => { server.closeAllConnections?.(); server.close(done); }),
    }));
  });
}

// A ledger that answers every request with `status` and a Date `dateOffsetMs` off the real time.
export function standInLedger({ status = 200, dateOffsetMs = 0 } = {}) {
  const server = http.createServer((req, res) => {
    const body = status === 200 ? '{"ok":true,"service":"stand-in ledger"}'
      : status === 404 ? '{"error":"not found"}' : '{"error":"maintenance"}';
    res.setHeader('Date', new Date(Date.now() + dateOffsetMs).toUTCString());
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(body);
  });
  return listen(server);
}

// A proxy server that refuses every CONNECT tunnel (403) and every plain request.
export function refusingProxy() {
  const server = http.createServer((req, res) => {
    res.writeHead(403, { 'Content-Type': 'text/plain' });
    res.end('forbidden');
  });
  server.on('connect', (req, socket) => {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
  });
  return listen(server);
}

// A port that refuses connections: one a server held a moment ago.
export async function refusedPort() {
  const held = await listen(http.createServer());
  await held.close();
  return held.url;
}
