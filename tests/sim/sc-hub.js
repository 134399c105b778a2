#!/usr/bin/env node
// A BACnet/SC hub function (ASHRAE 135 Annex AB.5) over secure WebSocket, for end-to-end tests.
// Usage: node sc-hub.js '<json>' | config.json
//   {"host":"10.78.0.13","port":4443,"cert":"hub.pem","key":"hub.key","ca":"ca.pem","vmac":"hex",
//    "uuid":"hex","maxBvlc":1600,"maxNpdu":1497,"minTls":"TLSv1.3","maxTls":null,"quiet":false,
//    "quirks":{"swappedSizes":false,"swappedResultCodes":false,"heartbeatIdleS":0,"pingEveryMs":0}}
// Events on stdout: listening, connected, disconnected, rejected, npdu and rx (unless quiet), error.
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');
const sc = require('./sc-bvlc');
const { emit, readConfig, lifecycle } = require('./peer-process');

const cfg = readConfig('sc-hub.js <config json or file>');
const quirks = cfg.quirks || {};
const vmac = sc.vmacOf(cfg.vmac, 'vmac') || sc.randomVmac();
const uuid = sc.uuidOf(cfg.uuid) || sc.randomUuid();
const maxBvlc = cfg.maxBvlc ?? 1600, maxNpdu = cfg.maxNpdu ?? 1497;
const issuers = sc.pemCertificates(fs.readFileSync(cfg.ca));
const hex = (b) => b.toString('hex');
let nextId = Math.floor(Math.random() * 0x10000);
const newId = () => (nextId = (nextId + 1) & 0xffff);

const server = https.createServer({
  cert: fs.readFileSync(cfg.cert), key: fs.readFileSync(cfg.key), ca: fs.readFileSync(cfg.ca),
  requestCert: true, rejectUnauthorized: true,
  minVersion: cfg.minTls || 'TLSv1.3', ...(cfg.maxTls ? { maxVersion: cfg.maxTls } : {}),
});
server.on('tlsClientError', (e, sock) =>
  emit({ ev: 'rejected', reason: 'tls', message: [e.code, e.reason || e.message].filter(Boolean).join(': '), from: sock?.remoteAddress }));
server.on('request', (req, res) => { res.writeHead(426, { Connection: 'close' }); res.end(); });

// Only the hub subprotocol, only certificates issued directly by a configured issuer.
function verifyClient(info, done) {
  const req = info.req, from = req.socket.remoteAddress;
  const offered = String(req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
  if (!offered.includes(sc.SUBPROTOCOL_HUB)) {
    emit({ ev: 'rejected', reason: 'subprotocol', offered, from });
    return done(false, 400, 'hub.bsc.bacnet.org required');
  }
  const cert = req.socket.getPeerX509Certificate?.();
  if (!sc.directlyIssued(cert, issuers)) {
    emit({ ev: 'rejected', reason: 'certificate', cn: sc.commonName(cert), from });
    return done(false, 403, 'certificate not issued by a configured issuer');
  }
  done(true);
}

const wss = new WebSocketServer({ server, verifyClient, maxPayload: 0x10000 + maxBvlc, clientTracking: true,
  handleProtocols: (set) => (set.has(sc.SUBPROTOCOL_HUB) ? sc.SUBPROTOCOL_HUB : false) });
const byVmac = new Map();   // hex VMAC -> connection of an accepted node

const send = (c, m) => { if (c.ws.readyState === 1) c.ws.send(sc.encode(m)); };
const nak = (c, req, code, marker = 0) => send(c, { fn: sc.F.RESULT, id: req.id, dest: req.orig, payload:
  sc.resultPayload(req.fn, true, { code, marker, swapped: !!quirks.swappedResultCodes }) });

function drop(c, reason) {
  if (c.vmac && byVmac.get(c.vmac) === c) {
    byVmac.delete(c.vmac);
    emit({ ev: 'disconnected', vmac: c.vmac, reason });
  }
  c.vmac = null;
}

function onConnectRequest(c, m) {
  const r = sc.readConnect(m.payload);
  if (!r) return nak(c, m, m.payload.length < 26 ? sc.ERR.MESSAGE_INCOMPLETE : sc.ERR.UNEXPECTED_DATA);
  const v = hex(r.vmac), u = hex(r.uuid);
  const other = byVmac.get(v);
  if ((other && other !== c && other.uuid !== u) || v === hex(vmac)) {
    emit({ ev: 'rejected', reason: 'duplicate-vmac', vmac: v, uuid: sc.uuidText(r.uuid), cn: c.cn });
    nak(c, m, sc.ERR.NODE_DUPLICATE_VMAC);
    c.ws.close(1000);
    return;
  }
  // The same device again (same UUID): its old connection is stale and goes.
  for (const o of [...byVmac.values()]) {
    if (o !== c && o.uuid === u) { drop(o, 'replaced'); o.ws.terminate(); }
  }
  if (c.vmac && c.vmac !== v) drop(c, 'new-vmac');
  c.vmac = v; c.uuid = u; c.nodeMaxBvlc = r.maxBvlc; c.nodeMaxNpdu = r.maxNpdu;
  byVmac.set(v, c);
  send(c, { fn: sc.F.CONNECT_ACCEPT, id: m.id,
    payload: sc.connectPayload(vmac, uuid, maxBvlc, maxNpdu, !!quirks.swappedSizes) });
  emit({ ev: 'connected', vmac: v, uuid: sc.uuidText(r.uuid), cn: c.cn, maxBvlc: r.maxBvlc, maxNpdu: r.maxNpdu, from: c.from });
}

// A message for another node: orig set to the sender, dest only for a broadcast; ID and options kept.
function forward(c, m) {
  const out = { fn: m.fn, id: m.id, orig: Buffer.from(c.vmac, 'hex'), destOptions: m.destOptions,
    dataOptions: m.dataOptions, payload: m.payload };
  const bytes = m.payload.length;
  if (!m.dest || m.dest.equals(sc.BROADCAST)) {
    out.dest = sc.BROADCAST;
    const wire = sc.encode(out);
    let n = 0;
    for (const o of byVmac.values()) if (o !== c && o.ws.readyState === 1) { o.ws.send(wire); n++; }
    if (!cfg.quiet) emit({ ev: 'npdu', fn: sc.NAMES[m.fn], from: c.vmac, to: 'broadcast', nodes: n, bytes });
    return;
  }
  const to = byVmac.get(hex(m.dest));
  if (!to) { if (!cfg.quiet) emit({ ev: 'npdu', fn: sc.NAMES[m.fn], from: c.vmac, to: hex(m.dest), dropped: 'unknown-destination', bytes }); return; }
  send(to, out);
  if (!cfg.quiet) emit({ ev: 'npdu', fn: sc.NAMES[m.fn], from: c.vmac, to: to.vmac, bytes });
}

function onMessage(c, data, isBinary) {
  if (!isBinary) { c.ws.close(1003); return; }           // AB.7.5.3: binary data frames only
  c.lastRx = Date.now();
  c.probed = false;
  if (data.length > maxBvlc) return;                     // longer than we take: discarded
  const m = sc.decode(data);
  if (m.short) return;
  const unicast = !m.dest || !m.dest.equals(sc.BROADCAST);
  const answerable = unicast && !sc.RESPONSES.has(m.fn);
  if (m.error) { if (answerable) nak(c, m, m.error); return; }
  if (!cfg.quiet && m.fn !== sc.F.ENCAPSULATED_NPDU) emit({ ev: 'rx', function: sc.NAMES[m.fn] || `0x${m.fn.toString(16)}`, vmac: c.vmac, id: m.id.toString('hex') });
  if (!c.vmac && m.fn !== sc.F.CONNECT_REQUEST) return;  // nothing before Connect-Request
  switch (m.fn) {
    case sc.F.CONNECT_REQUEST: return onConnectRequest(c, m);
    case sc.F.HEARTBEAT_REQUEST: return send(c, { fn: sc.F.HEARTBEAT_ACK, id: m.id });
    case sc.F.HEARTBEAT_ACK: return;
    case sc.F.DISCONNECT_REQUEST:
      send(c, { fn: sc.F.DISCONNECT_ACK, id: m.id });
      drop(c, 'disconnect-request');
      c.ws.close(1000);
      return;
    case sc.F.DISCONNECT_ACK: drop(c, 'disconnect-ack'); c.ws.close(1000); return;
    case sc.F.ADDRESS_RESOLUTION:                         // no direct connections here
      if (answerable) nak(c, m, sc.ERR.OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
      return;
    case sc.F.ADVERTISEMENT_SOLICITATION: {
      const p = Buffer.alloc(6);
      p.writeUInt16BE(maxBvlc, 2);
      p.writeUInt16BE(maxNpdu, 4);
      return send(c, { fn: sc.F.ADVERTISEMENT, id: newId(), dest: m.orig, payload: p });
    }
    case sc.F.ENCAPSULATED_NPDU:
      if (!m.payload.length) { if (answerable) nak(c, m, sc.ERR.PAYLOAD_EXPECTED); return; }
      if (m.dest && m.dest.equals(vmac)) return;         // for the hub itself: no network entity here
      return forward(c, m);
    case sc.F.RESULT: case sc.F.ADDRESS_RESOLUTION_ACK: case sc.F.ADVERTISEMENT: case sc.F.PROPRIETARY_MESSAGE:
      if (m.dest && !m.dest.equals(vmac)) return forward(c, m);
      if (m.fn === sc.F.PROPRIETARY_MESSAGE && answerable) nak(c, m, sc.ERR.BVLC_PROPRIETARY_FUNCTION_UNKNOWN);
      return;
    default:
      if (answerable) nak(c, m, sc.ERR.BVLC_FUNCTION_UNKNOWN);
  }
}

wss.on('connection', (ws, req) => {
  const cert = req.socket.getPeerX509Certificate?.();
  const c = { ws, vmac: null, uuid: null, cn: sc.commonName(cert), from: req.socket.remoteAddress,
    lastRx: Date.now(), probed: false, timers: [] };
  ws.on('message', (data, isBinary) => onMessage(c, Buffer.isBuffer(data) ? data : Buffer.concat([].concat(data)), isBinary));
  ws.on('close', (code) => { c.timers.forEach(clearInterval); drop(c, `closed ${code}`); });
  ws.on('error', (e) => emit({ ev: 'error', message: e.message, vmac: c.vmac }));
  if (quirks.pingEveryMs > 0) c.timers.push(setInterval(() => { if (ws.readyState === 1) ws.ping(); }, quirks.pingEveryMs));
  if (quirks.heartbeatIdleS > 0) {
    c.timers.push(setInterval(() => {
      if (!c.vmac || c.probed || Date.now() - c.lastRx < quirks.heartbeatIdleS * 1000) return;
      c.probed = true;
      send(c, { fn: sc.F.HEARTBEAT_REQUEST, id: newId() });
    }, 250));
  }
});
wss.on('error', (e) => emit({ ev: 'error', message: e.message }));
server.on('error', (e) => { emit({ ev: 'error', message: e.message }); process.exit(1); });

server.listen(cfg.port ?? 4443, cfg.host ?? '127.0.0.1', () => {
  const a = server.address();
  emit({ ev: 'listening', host: a.address, port: a.port, vmac: hex(vmac), uuid: sc.uuidText(uuid), maxBvlc, maxNpdu,
    minTls: cfg.minTls || 'TLSv1.3' });
});

lifecycle(cfg, (done) => {
  for (const ws of wss.clients) ws.close(1001);
  wss.close();
  server.close();
  setTimeout(() => { for (const ws of wss.clients) ws.terminate(); done(); }, 200).unref();
});
