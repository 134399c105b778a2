// Carries NPDUs between the peers of another data link (BACnet/IPv6, BACnet/SC) and one bacsim
// device on IPv4 loopback, unchanged: no network-layer translation, the simulator simply sees one
// B/IP address per remote peer.
//
//   const bridge = createBridge({sim: {address: '127.0.0.2', port: 47809}, local: '127.0.0.3',
//                                broadcast: {address: '127.0.0.3', port: 47809}}, (peerKey, npdu) => ...);
//   bridge.toSim(peerKey, npdu, isBroadcast);
//
// Each peer (keyed by a string of the caller's, e.g. its VMAC in hex) gets its own UDP socket on
// `local` with an ephemeral port; what the simulator answers to that socket comes back as
// (peerKey, npdu). The simulator's broadcasts arrive on the broadcast listener (`broadcast`,
// default local:47808) and come back as (null, npdu): bacsim sends them to the device's
// "broadcastAddress", at port 47808 unless it is written "address:port" (e.g. "127.0.0.3:47809").
// Idle peer sockets are closed after `idleMs` (default 10 min); at most `maxPeers` (64) are kept,
// the least recently used one goes first.
'use strict';
const dgram = require('dgram');

const BVLL = 0x81, ORIGINAL_UNICAST = 0x0a, ORIGINAL_BROADCAST = 0x0b, FORWARDED_NPDU = 0x04;

const bvlc = (fn, npdu) => {
  const head = Buffer.from([BVLL, fn, (npdu.length + 4) >> 8, (npdu.length + 4) & 255]);
  return Buffer.concat([head, npdu]);
};

// The NPDU of a B/IP datagram from the simulator, or null for anything else.
function npduOf(msg) {
  if (msg.length < 6 || msg[0] !== BVLL || msg.readUInt16BE(2) !== msg.length) return null;
  if (msg[1] === ORIGINAL_UNICAST || msg[1] === ORIGINAL_BROADCAST) return msg.subarray(4);
  if (msg[1] === FORWARDED_NPDU && msg.length > 10) return msg.subarray(10);
  return null;
}

function createBridge(cfg, deliver, onError = () => {}) {
  const sim = { address: cfg.sim?.address || '127.0.0.2', port: cfg.sim?.port || 47808 };
  const local = cfg.local || '127.0.0.3';
  const listen = { address: cfg.broadcast?.address || local, port: cfg.broadcast?.port || 47808 };
  const idleMs = cfg.idleMs ?? 10 * 60 * 1000, maxPeers = cfg.maxPeers ?? 64;
  const peers = new Map();   // key -> {sock, last, ready, queue}; Map order = least recently used first
  let closed = false;

  const bcast = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  bcast.on('error', (e) => onError(e));
  bcast.on('message', (msg) => { const n = npduOf(msg); if (n) deliver(null, Buffer.from(n)); });
  const ready = new Promise((resolve, reject) => {
    bcast.once('error', reject);
    bcast.bind(listen.port, listen.address, () => { bcast.removeListener('error', reject); resolve(listen); });
  });

  const drop = (key) => {
    const p = peers.get(key);
    if (!p) return;
    peers.delete(key);
    try { p.sock.close(); } catch (_) { /* already closed */ }
  };

  function peer(key) {
    let p = peers.get(key);
    if (p) { peers.delete(key); peers.set(key, p); p.last = Date.now(); return p; }
    while (peers.size >= maxPeers) drop(peers.keys().next().value);
    const sock = dgram.createSocket('udp4');
    p = { sock, last: Date.now(), ready: false, queue: [] };
    peers.set(key, p);
    sock.on('error', (e) => { onError(e); drop(key); });
    sock.on('message', (msg, rinfo) => {
      if (rinfo.address !== sim.address || rinfo.port !== sim.port) return;
      const n = npduOf(msg);
      if (!n) return;
      p.last = Date.now();
      deliver(key, Buffer.from(n));
    });
    sock.bind(0, local, () => {
      p.ready = true;
      for (const m of p.queue.splice(0)) sock.send(m, sim.port, sim.address);
    });
    return p;
  }

  const sweep = setInterval(() => {
    const now = Date.now();
    for (const [key, p] of peers) if (now - p.last > idleMs) drop(key);
  }, Math.min(30000, Math.max(1000, idleMs / 2)));
  sweep.unref();

  return {
    ready,
    toSim(key, npdu, isBroadcast = false) {
      if (closed) return;
      const p = peer(String(key));
      const m = bvlc(isBroadcast ? ORIGINAL_BROADCAST : ORIGINAL_UNICAST, npdu);
      if (p.ready) p.sock.send(m, sim.port, sim.address);
      else if (p.queue.length < 16) p.queue.push(m);
    },
    peerCount: () => peers.size,
    close() {
      if (closed) return;
      closed = true;
      clearInterval(sweep);
      for (const key of [...peers.keys()]) drop(key);
      try { bcast.close(); } catch (_) { /* not bound */ }
    },
  };
}

module.exports = { createBridge, npduOf, bvlc };
