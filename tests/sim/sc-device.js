#!/usr/bin/env node
// A BACnet/SC node (ASHRAE 135 Annex AB: hub connector, AB.5.2) in front of one bacsim device.
// Usage: node sc-device.js '<json>' | config.json
//   {"primary":"wss://10.78.0.13:4443","failover":"wss://10.78.0.12:4443","cert":"device.pem",
//    "key":"device.key","ca":"ca.pem","vmac":"hex","uuid":"hex","sim":{"address":"127.0.0.2","port":47809},
//    "local":"127.0.0.3","broadcast":{"address":"127.0.0.3","port":47809},"heartbeatS":30,
//    "connectWaitS":10,"reconnectMinMs":500,"reconnectMaxMs":5000,"maxBvlc":1600,"maxNpdu":1497,"quiet":false}
// Events on stdout: listening, connecting, connected, disconnected, nak, rx (unless quiet), error.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');
const sc = require('./sc-bvlc');
const { createBridge } = require('./link-bridge');
const { emit, readConfig, lifecycle } = require('./peer-process');

const cfg = readConfig('sc-device.js <config json or file>');
let vmac = sc.vmacOf(cfg.vmac, 'vmac') || sc.randomVmac();
const uuid = sc.uuidOf(cfg.uuid) || sc.randomUuid();
const maxBvlc = cfg.maxBvlc ?? 1600, maxNpdu = cfg.maxNpdu ?? 1497;
const heartbeatMs = (cfg.heartbeatS ?? 30) * 1000, connectWaitMs = (cfg.connectWaitS ?? 10) * 1000;
const minDelay = cfg.reconnectMinMs ?? 500, maxDelay = Math.max(minDelay, cfg.reconnectMaxMs ?? 5000);
const tls = { cert: fs.readFileSync(cfg.cert), key: fs.readFileSync(cfg.key), ca: fs.readFileSync(cfg.ca) };
const issuers = sc.pemCertificates(tls.ca);
const hubs = { primary: cfg.primary, failover: cfg.failover || null };
for (const [role, url] of Object.entries(hubs)) {
  if (url && !/^wss:\/\//i.test(url)) { emit({ ev: 'error', message: `${role}: only wss URIs` }); process.exit(2); }
}
if (!hubs.primary) { emit({ ev: 'error', message: 'primary hub URI required' }); process.exit(2); }

let nextId = Math.floor(Math.random() * 0x10000);
const newId = () => (nextId = (nextId + 1) & 0xffff);
const hex = (b) => b.toString('hex');

let current = null;        // the accepted hub connection
let probe = null;          // a connection to the primary made while we are on the failover
let failures = 0, timer = null, stopping = false;
const delay = () => Math.min(maxDelay, minDelay * 2 ** Math.min(failures, 16));

// One WebSocket to a hub with its AB.6 connection state; `onAccepted`/`onClosed` tell the connector.
function open(role, onAccepted, onClosed) {
  const url = hubs[role];
  const c = { role, url, state: 'awaiting-websocket', hubVmac: null, lastRx: Date.now(), hbSent: 0, reqId: null };
  emit({ ev: 'connecting', hub: url, role, vmac: hex(vmac) });
  const ws = new WebSocket(url, sc.SUBPROTOCOL_HUB, { ...tls, rejectUnauthorized: true, checkServerIdentity: () => undefined,
    minVersion: cfg.minTls || 'TLSv1.3', handshakeTimeout: connectWaitMs, maxPayload: 0x10000 + maxBvlc });
  c.ws = ws;
  const send = (m) => { if (ws.readyState === 1) ws.send(sc.encode(m)); };
  c.send = send;
  let closed = false;
  const close = (why) => {
    if (closed) return;
    closed = true;
    clearTimeout(c.wait);
    clearInterval(c.keepalive);
    try { ws.terminate(); } catch (_) { /* not open */ }
    onClosed(c, why);
  };
  c.close = close;
  ws.on('error', (e) => emit({ ev: 'error', hub: url, role, message: e.code || e.message }));
  ws.on('close', (code) => close(`closed ${code}`));
  ws.on('open', () => {
    const cert = ws._socket?.getPeerX509Certificate?.();
    if (!sc.directlyIssued(cert, issuers)) { emit({ ev: 'error', hub: url, role, message: 'hub certificate not issued by a configured issuer' }); return close('certificate'); }
    c.state = 'awaiting-accept';
    c.reqId = sc.u16(newId());
    send({ fn: sc.F.CONNECT_REQUEST, id: c.reqId, payload: sc.connectPayload(vmac, uuid, maxBvlc, maxNpdu) });
    c.wait = setTimeout(() => close('connect-timeout'), connectWaitMs);
  });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) { ws.close(1003); return; }
    c.lastRx = Date.now();
    c.hbSent = 0;
    if (data.length > maxBvlc) return;
    const m = sc.decode(data);
    if (m.short) return;
    const broadcast = m.dest && m.dest.equals(sc.BROADCAST);
    const answerable = !broadcast && !sc.RESPONSES.has(m.fn);
    const nak = (code, marker = 0) => send({ fn: sc.F.RESULT, id: m.id, dest: m.orig,
      payload: sc.resultPayload(m.fn, true, { code, marker }) });
    if (m.error) { if (answerable) nak(m.error); return; }
    if (!cfg.quiet) emit({ ev: 'rx', function: sc.NAMES[m.fn] || `0x${m.fn.toString(16)}`, orig: m.orig && hex(m.orig), role });
    if (m.dest && !broadcast) return;                    // from the hub, unicast has no dest
    const mu = m.destOptionList.find((o) => o.mustUnderstand);
    if (mu) { if (answerable) nak(sc.ERR.HEADER_NOT_UNDERSTOOD, mu.marker); return; }
    if (c.state === 'awaiting-accept') {
      if (m.fn === sc.F.CONNECT_ACCEPT && m.id.equals(c.reqId)) {
        const r = sc.readConnect(m.payload);
        if (!r) return close('bad-connect-accept');
        clearTimeout(c.wait);
        c.state = 'connected';
        c.hubVmac = hex(r.vmac);
        c.keepalive = setInterval(() => {
          if (c.hbSent && Date.now() - c.hbSent >= heartbeatMs) return close('heartbeat-timeout');
          if (!c.hbSent && Date.now() - c.lastRx >= heartbeatMs) {
            c.hbSent = Date.now();
            send({ fn: sc.F.HEARTBEAT_REQUEST, id: newId() });
          }
        }, Math.min(1000, Math.max(100, heartbeatMs / 4)));
        return onAccepted(c, r);
      }
      if (m.fn === sc.F.RESULT) {
        const r = sc.readResult(m.payload);
        if (r?.nak) {
          emit({ ev: 'nak', hub: url, role, for: sc.NAMES[r.forFn], errorClass: r.errorClass, errorCode: r.code, swapped: !!r.swapped });
          if (r.forFn === sc.F.CONNECT_REQUEST && r.code === sc.ERR.NODE_DUPLICATE_VMAC) {
            vmac = sc.randomVmac();
            emit({ ev: 'newVmac', vmac: hex(vmac) });
          }
          return close('nak');
        }
      }
      return;
    }
    if (c.state !== 'connected') return;
    switch (m.fn) {
      case sc.F.ENCAPSULATED_NPDU:
        if (!m.orig || !m.payload.length) return;      // the hub itself has no NPDUs for us
        return bridge.toSim(hex(m.orig), m.payload, !!broadcast);
      case sc.F.HEARTBEAT_REQUEST: return send({ fn: sc.F.HEARTBEAT_ACK, id: m.id });
      case sc.F.DISCONNECT_REQUEST:
        send({ fn: sc.F.DISCONNECT_ACK, id: m.id });
        ws.close(1000);
        return close('disconnect-request');
      case sc.F.DISCONNECT_ACK: return close('disconnect-ack');
      case sc.F.ADDRESS_RESOLUTION: if (answerable) nak(sc.ERR.OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED); return;
      case sc.F.RESULT: {
        const r = sc.readResult(m.payload);
        if (r?.nak) emit({ ev: 'nak', hub: url, role, for: sc.NAMES[r.forFn], errorClass: r.errorClass, errorCode: r.code, swapped: !!r.swapped });
        return;
      }
      case sc.F.HEARTBEAT_ACK: case sc.F.ADVERTISEMENT: case sc.F.ADDRESS_RESOLUTION_ACK:
      case sc.F.ADVERTISEMENT_SOLICITATION: case sc.F.CONNECT_ACCEPT:
        return;
      case sc.F.PROPRIETARY_MESSAGE: if (answerable) nak(sc.ERR.BVLC_PROPRIETARY_FUNCTION_UNKNOWN); return;
      default: if (answerable) nak(sc.ERR.BVLC_FUNCTION_UNKNOWN);
    }
  });
  return c;
}

function accepted(c, r) {
  failures = 0;
  if (c === probe) {            // the primary is back: leave the failover
    probe = null;
    const old = current;
    current = c;
    if (old) disconnect(old);
  } else {
    current = c;
  }
  emit({ ev: 'connected', hub: c.url, role: c.role, hubVmac: c.hubVmac, vmac: hex(vmac), uuid: sc.uuidText(uuid),
    hubMaxBvlc: r.maxBvlc, hubMaxNpdu: r.maxNpdu });
  if (c.role === 'failover') schedule();
}

function closed(c, why) {
  if (c === probe) { probe = null; failures++; if (!stopping) schedule(); return; }
  if (c === current) {
    current = null;
    emit({ ev: 'disconnected', hub: c.url, role: c.role, reason: why });
    if (!stopping && !probe) { clearTimeout(timer); timer = setTimeout(() => connect('primary'), minDelay); }
    return;
  }
  if (c.leaving || stopping) return;
  // An attempt that never got accepted: try the other hub after a growing delay.
  failures++;
  emit({ ev: 'connectFailed', hub: c.url, role: c.role, reason: why });
  const next = c.role === 'primary' && hubs.failover ? 'failover' : 'primary';
  clearTimeout(timer);
  timer = setTimeout(() => connect(next), delay());
}

// While on the failover, the primary is tried again at the reconnect pace.
function schedule() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    if (stopping || probe || !current || current.role !== 'failover') return;
    probe = open('primary', accepted, closed);
  }, delay());
}

function connect(role) {
  if (stopping || current) return;
  open(role, accepted, closed);
}

function disconnect(c, done = () => {}) {
  c.leaving = true;
  if (c.state !== 'connected') { c.close('local'); return done(); }
  c.state = 'disconnecting';
  c.send({ fn: sc.F.DISCONNECT_REQUEST, id: newId() });
  const t = setTimeout(() => { c.close('disconnect-timeout'); done(); }, 1000);
  c.ws.on('message', (data) => { if (data[0] === sc.F.DISCONNECT_ACK || data[0] === sc.F.RESULT) { clearTimeout(t); c.close('disconnect-ack'); done(); } });
}

const bridge = createBridge(cfg, (peerKey, npdu) => {
  if (!current) return;
  current.send({ fn: sc.F.ENCAPSULATED_NPDU, id: newId(), dest: peerKey ? Buffer.from(peerKey, 'hex') : sc.BROADCAST, payload: npdu });
}, (e) => emit({ ev: 'error', message: `bridge: ${e.message}` }));

bridge.ready.then((b) => {
  emit({ ev: 'listening', vmac: hex(vmac), uuid: sc.uuidText(uuid), broadcast: `${b.address}:${b.port}`,
    sim: cfg.sim, primary: hubs.primary, failover: hubs.failover });
  connect('primary');
}, (e) => { emit({ ev: 'error', message: `bridge: ${e.message}` }); process.exit(1); });

lifecycle(cfg, (done) => {
  stopping = true;
  clearTimeout(timer);
  if (probe) probe.close('stop');
  bridge.close();
  if (current) disconnect(current, done); else done();
});
