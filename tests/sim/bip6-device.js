#!/usr/bin/env node
// A BACnet/IPv6 node (ASHRAE 135 Annex U) in front of one bacsim device on IPv4 loopback.
// Usage: node bip6-device.js '<json>' | config.json
//   {"address":"fd78::11","port":47808,"iface":"eth0","group":"ff05::bac0","device":1234,"vmac":1234,
//    "sim":{"address":"127.0.0.2","port":47809},"local":"127.0.0.3","broadcast":{"address":"127.0.0.3","port":47808},
//    "hopLimit":1,"quiet":false,"maxRunSeconds":600}
// Events on stdout: listening, rx (one per BVLC message received, unless quiet), duplicateVmac, error.
'use strict';
const dgram = require('dgram');
const { createBridge } = require('./link-bridge');
const { emit, readConfig, lifecycle } = require('./peer-process');

const cfg = readConfig('bip6-device.js <config json or file>');
const BVLL = 0x82;
const FN = { RESULT: 0x00, ORIGINAL_UNICAST: 0x01, ORIGINAL_BROADCAST: 0x02, ADDRESS_RESOLUTION: 0x03,
  FORWARDED_ADDRESS_RESOLUTION: 0x04, ADDRESS_RESOLUTION_ACK: 0x05, VIRTUAL_ADDRESS_RESOLUTION: 0x06,
  VIRTUAL_ADDRESS_RESOLUTION_ACK: 0x07, FORWARDED_NPDU: 0x08, REGISTER_FOREIGN_DEVICE: 0x09,
  DELETE_FDT_ENTRY: 0x0a, DISTRIBUTE_BROADCAST: 0x0c };
const NAME = Object.fromEntries(Object.entries(FN).map(([k, v]) => [v, k.toLowerCase().replace(/_(.)/g, (_, c) => c.toUpperCase())]));
// What a node that is not a BBMD answers to the BBMD functions (U.2.1).
const NAK = { [FN.REGISTER_FOREIGN_DEVICE]: 0x0090, [FN.DELETE_FDT_ENTRY]: 0x00a0, [FN.DISTRIBUTE_BROADCAST]: 0x00c0 };

const instance = cfg.vmac ?? cfg.device;
if (!Number.isInteger(instance) || instance < 0 || instance > 0x3fffff) {
  emit({ ev: 'error', message: 'vmac (or device): a device instance 0..4194303' });
  process.exit(2);
}
const vmac = Buffer.from([instance >> 16, (instance >> 8) & 255, instance & 255]);   // H.7.2: the device instance
const port = cfg.port ?? 47808;
const iface = cfg.iface || 'eth0';
const scoped = (a) => (/^(fe80|ff02)/i.test(a) ? `${a}%${iface}` : a);
const address = cfg.address || '::1';
const group = cfg.group || 'ff05::bac0';
const vhex = (b) => b.toString('hex');

const bvlc = (fn, ...parts) => {
  const body = Buffer.concat(parts);
  const head = Buffer.from([BVLL, fn, (body.length + 4) >> 8, (body.length + 4) & 255]);
  return Buffer.concat([head, body]);
};
const addrOf = (b) => {       // 18 octets: IPv6 address, port
  const words = [];
  for (let i = 0; i < 16; i += 2) words.push(b.readUInt16BE(i).toString(16));
  return { address: words.join(':'), port: b.readUInt16BE(16) };
};

// Unicast traffic comes and goes on [address]:port; the group socket only hears the group.
const uni = dgram.createSocket({ type: 'udp6', reuseAddr: true, ipv6Only: true });
const mc = dgram.createSocket({ type: 'udp6', reuseAddr: true, ipv6Only: true });
const peers = new Map();      // sender VMAC hex -> {address, port}: where it was last heard from
let mine = null;              // our own bound address, to drop our looped-back group messages

const sendTo = (msg, to) => uni.send(msg, to.port, to.address);

function onMessage(msg, rinfo, viaGroup) {
  if (msg.length < 4 || msg[0] !== BVLL || msg.readUInt16BE(2) !== msg.length) return;
  const fn = msg[1];
  const from = { address: rinfo.address.replace(/%.*$/, ''), port: rinfo.port };
  if (mine && rinfo.port === mine.port && from.address === mine.address && msg.length >= 7 && msg.subarray(4, 7).equals(vmac)) return;
  const src = msg.length >= 7 ? msg.subarray(4, 7) : null;
  const ev = { ev: 'rx', function: NAME[fn] || `0x${fn.toString(16)}`, from: `[${from.address}]:${from.port}`,
    src: src && vhex(src), group: viaGroup };
  const need = (n) => { if (msg.length < n) { ev.dropped = 'short'; return false; } return true; };
  let npdu = null, broadcast = false, sender = from;
  switch (fn) {
    case FN.ORIGINAL_UNICAST:
      if (!need(10)) break;
      ev.dst = vhex(msg.subarray(7, 10));
      if (!msg.subarray(7, 10).equals(vmac)) { ev.dropped = 'not-ours'; break; }
      npdu = msg.subarray(10);
      break;
    case FN.ORIGINAL_BROADCAST:
      if (!need(7)) break;
      npdu = msg.subarray(7);
      broadcast = true;
      break;
    case FN.FORWARDED_NPDU:       // from a BBMD: the originator's address is inside
      if (!need(25)) break;
      sender = addrOf(msg.subarray(7, 25));
      npdu = msg.subarray(25);
      broadcast = true;
      break;
    case FN.ADDRESS_RESOLUTION:
    case FN.FORWARDED_ADDRESS_RESOLUTION:
      if (!need(fn === FN.ADDRESS_RESOLUTION ? 10 : 28)) break;
      if (fn === FN.FORWARDED_ADDRESS_RESOLUTION) sender = addrOf(msg.subarray(10, 28));
      ev.target = vhex(msg.subarray(7, 10));
      if (msg.subarray(7, 10).equals(vmac)) { sendTo(bvlc(FN.ADDRESS_RESOLUTION_ACK, vmac, src), sender); ev.answered = true; }
      break;
    case FN.VIRTUAL_ADDRESS_RESOLUTION:
      if (!need(7)) break;
      sendTo(bvlc(FN.VIRTUAL_ADDRESS_RESOLUTION_ACK, vmac, src), from);
      ev.answered = true;
      break;
    case FN.REGISTER_FOREIGN_DEVICE: case FN.DELETE_FDT_ENTRY: case FN.DISTRIBUTE_BROADCAST: {
      if (!need(7)) break;
      const code = Buffer.alloc(2);
      code.writeUInt16BE(NAK[fn]);
      sendTo(bvlc(FN.RESULT, vmac, code), from);
      ev.answered = true;
      break;
    }
    default:
      break;      // Result, the ACKs, Secure-BVLL and unknown functions: nothing to do here
  }
  if (src && src.equals(vmac)) {     // our VMAC from another node: a duplicate device instance (kept, reported)
    emit({ ev: 'duplicateVmac', vmac: vhex(vmac), from: ev.from, function: ev.function });
    return;
  }
  if (src && !ev.dropped) peers.set(vhex(src), sender);
  if (!cfg.quiet) emit(ev);
  if (npdu && npdu.length) bridge.toSim(vhex(src), npdu, broadcast);
}

// What the simulator sends: answers to the peer they are for, its broadcasts to the group.
const bridge = createBridge(cfg, (peerKey, npdu) => {
  if (peerKey === null) return sendTo(bvlc(FN.ORIGINAL_BROADCAST, vmac, npdu), { address: scoped(group), port });
  const to = peers.get(peerKey);
  if (to) sendTo(bvlc(FN.ORIGINAL_UNICAST, vmac, Buffer.from(peerKey, 'hex'), npdu), to);
}, (e) => emit({ ev: 'error', message: `bridge: ${e.message}` }));

const bound = (sock, addr) => new Promise((resolve, reject) => {
  sock.once('error', reject);
  sock.bind(port, addr, () => { sock.removeListener('error', reject); resolve(); });
});

uni.on('message', (m, r) => onMessage(m, r, false));
mc.on('message', (m, r) => onMessage(m, r, true));
Promise.all([bound(uni, scoped(address)), bound(mc, scoped(group)), bridge.ready]).then(() => {
  mc.addMembership(group, `::%${iface}`);
  uni.setMulticastInterface(`::%${iface}`);
  uni.setMulticastTTL(cfg.hopLimit ?? 1);
  const a = uni.address();
  mine = { address: a.address.replace(/%.*$/, ''), port: a.port };
  for (const s of [uni, mc]) s.on('error', (e) => emit({ ev: 'error', message: e.message }));
  emit({ ev: 'listening', address: mine.address, port, iface, group, vmac: vhex(vmac), sim: cfg.sim });
}).catch((e) => { emit({ ev: 'error', message: e.message }); process.exit(1); });

lifecycle(cfg, (done) => {
  bridge.close();
  for (const s of [uni, mc]) { try { s.close(); } catch (_) { /* not bound */ } }
  done();
});
