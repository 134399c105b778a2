#!/usr/bin/env node
// A small BACnet/IP broadcast management device (BBMD) for tests: plain UDP, no packages.
//   node bbmd.js '<json options>'
//   options: {"address":"10.79.0.2","port":47808,"broadcastAddress":"10.79.0.255",
//             "bdt":["10.80.0.2:47808"], "grace":30, "refuse":false, "maxRunSeconds":300}
// It keeps a Broadcast Distribution Table (itself plus `bdt` peers) and a Foreign Device
// Table, answers Register-Foreign-Device (with a NAK when refusing), distributes a
// registered foreign device's Distribute-Broadcast-To-Network on its subnet, to its peers
// and to the other foreign devices, and forwards the subnet's broadcasts to its peers and
// to every foreign device. Entries live for their time to live plus `grace` seconds.
// stdout: one JSON event per line (listening, register, distribute, forward, expired,
// nak); stdin: one JSON command per line: {"cmd":"refuse","on":true} or {"cmd":"quit"}.
'use strict';
const dgram = require('dgram');
const readline = require('readline');

const opts = Object.assign({ port: 47808, grace: 30, refuse: false, bdt: [], maxRunSeconds: 300 },
  JSON.parse(process.argv[2] || '{}'));
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Annex J BVLC functions and result codes.
const BVLC_TYPE = 0x81;
const F = { RESULT: 0x00, READ_BDT: 0x02, FORWARDED_NPDU: 0x04, REGISTER_FD: 0x05, READ_FDT: 0x06,
  DELETE_FDT_ENTRY: 0x08, DISTRIBUTE: 0x09, ORIGINAL_UNICAST: 0x0a, ORIGINAL_BROADCAST: 0x0b };
const R = { OK: 0x0000, READ_BDT_NAK: 0x0020, REGISTER_NAK: 0x0030, READ_FDT_NAK: 0x0040,
  DELETE_FDT_NAK: 0x0050, DISTRIBUTE_NAK: 0x0060 };

const peerKey = (address, port) => `${address}:${port}`;
const self = peerKey(opts.address, opts.port);
const bdt = opts.bdt.filter((p) => p !== self).map((p) => {
  const [address, port] = p.split(':');
  return { address, port: Number(port || 47808) };
});
const fdt = new Map();  // "ip:port" -> {address, port, ttl, expires}

const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });

function frame(fn, body) {
  const b = Buffer.alloc(4 + body.length);
  b[0] = BVLC_TYPE; b[1] = fn; b.writeUInt16BE(b.length, 2);
  body.copy(b, 4);
  return b;
}
function result(code, address, port) {
  const body = Buffer.alloc(2); body.writeUInt16BE(code, 0);
  sock.send(frame(F.RESULT, body), port, address);
  if (code !== R.OK) emit({ ev: 'nak', to: peerKey(address, port), code });
}
function forwarded(origin, npdu) {
  const head = Buffer.alloc(6);
  origin.address.split('.').forEach((o, i) => { head[i] = Number(o); });
  head.writeUInt16BE(origin.port, 4);
  return frame(F.FORWARDED_NPDU, Buffer.concat([head, npdu]));
}
// Sends a Forwarded-NPDU to each target except the originator.
function distribute(origin, npdu, { local, peers, foreign }) {
  const out = forwarded(origin, npdu);
  const to = [];
  if (local) to.push({ address: opts.broadcastAddress, port: opts.port });
  if (peers) to.push(...bdt);
  if (foreign) {
    for (const e of fdt.values()) {
      if (!(e.address === origin.address && e.port === origin.port)) to.push(e);
    }
  }
  for (const t of to) sock.send(out, t.port, t.address);
  emit({ ev: 'forward', from: peerKey(origin.address, origin.port), to: to.map((t) => peerKey(t.address, t.port)) });
}

function expire() {
  const now = Date.now();
  for (const [k, e] of fdt) {
    if (e.expires <= now) { fdt.delete(k); emit({ ev: 'expired', fd: k }); }
  }
}

sock.on('message', (msg, rinfo) => {
  const from = { address: rinfo.address, port: rinfo.port };
  if (peerKey(from.address, from.port) === self) return;  // our own broadcast looped back
  if (msg.length < 4 || msg[0] !== BVLC_TYPE) return;
  const length = msg.readUInt16BE(2);
  if (length < 4 || length > msg.length) return;
  const fn = msg[1];
  const body = msg.subarray(4, length);
  expire();
  switch (fn) {
    case F.REGISTER_FD: {
      if (body.length < 2) return;
      const ttl = body.readUInt16BE(0);
      const key = peerKey(from.address, from.port);
      emit({ ev: 'register', from: key, ttl, refused: !!opts.refuse });
      if (opts.refuse) return result(R.REGISTER_NAK, from.address, from.port);
      fdt.set(key, { ...from, ttl, expires: Date.now() + (ttl + opts.grace) * 1000 });
      return result(R.OK, from.address, from.port);
    }
    case F.DISTRIBUTE: {
      const key = peerKey(from.address, from.port);
      if (!fdt.has(key)) return result(R.DISTRIBUTE_NAK, from.address, from.port);
      emit({ ev: 'distribute', from: key, npdu: body.toString('hex') });
      return distribute(from, body, { local: true, peers: true, foreign: true });
    }
    case F.ORIGINAL_BROADCAST:
      return distribute(from, body, { local: false, peers: true, foreign: true });
    case F.FORWARDED_NPDU: {
      // From a peer BBMD: to our subnet and our foreign devices. Our own forwards on the
      // subnet come back with our address as the UDP source and were dropped above.
      if (body.length < 6 || !bdt.some((p) => p.address === from.address && p.port === from.port)) return;
      const origin = { address: [...body.subarray(0, 4)].join('.'), port: body.readUInt16BE(4) };
      return distribute(origin, body.subarray(6), { local: true, peers: false, foreign: true });
    }
    case F.READ_BDT: return result(R.READ_BDT_NAK, from.address, from.port);
    case F.READ_FDT: return result(R.READ_FDT_NAK, from.address, from.port);
    case F.DELETE_FDT_ENTRY: return result(R.DELETE_FDT_NAK, from.address, from.port);
    default: return;  // Original-Unicast-NPDU and the rest: not for a bare BBMD
  }
});

const timer = setInterval(expire, 200);
const stopAt = setTimeout(() => quit('maxRunSeconds'), opts.maxRunSeconds * 1000);
function quit(reason) {
  clearInterval(timer); clearTimeout(stopAt);
  emit({ ev: 'quit', reason });
  sock.close(() => process.exit(0));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { return emit({ ev: 'badCommand', line }); }
  if (cmd.cmd === 'refuse') { opts.refuse = !!cmd.on; emit({ ev: 'ok', cmd: 'refuse', on: opts.refuse }); }
  else if (cmd.cmd === 'quit') quit('command');
  else emit({ ev: 'badCommand', line });
}).on('close', () => quit('stdin closed'));

sock.on('error', (e) => { emit({ ev: 'error', message: e.message }); process.exit(1); });
sock.bind(opts.port, '0.0.0.0', () => {
  sock.setBroadcast(true);
  emit({ ev: 'listening', address: opts.address, port: opts.port, grace: opts.grace, refuse: !!opts.refuse });
});
