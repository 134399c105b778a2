#!/usr/bin/env node
// Checks a BACnet/IPv6 device (bip6-device.js in front of bacsim) from another host of the test LAN:
// run inside the client namespace, e.g.
//   ip netns exec simCli node check-bip6.js '{"address":"fd78::10","iface":"eth0","group":"ff05::bac0","device":1234}'
// Who-Is to the group -> I-Am via the group; Address-Resolution and Virtual-Address-Resolution;
// ReadProperty analog-value 1 present-value (expects "presentValue", default 21.5, as in
// device1234.json); a unicast for another VMAC is dropped; Register-Foreign-Device gets its NAK.
// Ends with "N passed, N failed" within 20 s.
'use strict';
const dgram = require('dgram');

const cfg = JSON.parse(process.argv[2] || '{}');
const iface = cfg.iface || 'eth0', port = cfg.port ?? 47808, group = cfg.group || 'ff05::bac0';
const scoped = (a) => (/^(fe80|ff02)/i.test(a) ? `${a}%${iface}` : a);
const device = cfg.device ?? 1234, pv = cfg.presentValue ?? 21.5;
const dv = Buffer.from([device >> 16, (device >> 8) & 255, device & 255]);
const me = Buffer.from([0x41, 0x23, 0x45]);
const iAmOid = Buffer.alloc(5, 0xc4);     // application tag object identifier, device `device`
iAmOid.writeUInt32BE(((8 << 22) | device) >>> 0, 1);     // a random-range VMAC (H.7.2)
const bvlc = (fn, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from([0x82, fn, (body.length + 4) >> 8, (body.length + 4) & 255]), body]);
};
let passed = 0, failed = 0;
const ok = (what, cond, detail = '') => {
  if (cond) passed++; else failed++;
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}${cond || !detail ? '' : ': ' + detail}`);
};

const uni = dgram.createSocket({ type: 'udp6', reuseAddr: true, ipv6Only: true });
const mc = dgram.createSocket({ type: 'udp6', reuseAddr: true, ipv6Only: true });
const inbox = [];
let waiters = [];
const take = (m) => {
  const w = waiters.find((x) => x.pred(m));
  if (w) { waiters = waiters.filter((x) => x !== w); w.res(m); } else inbox.push(m);
};
uni.on('message', (msg, r) => take({ msg, from: r.address, port: r.port, group: false }));
mc.on('message', (msg, r) => take({ msg, from: r.address, port: r.port, group: true }));
const next = (pred, ms = 2000) => {
  const i = inbox.findIndex(pred);
  if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
  return new Promise((res) => {
    const w = { pred, res };
    waiters.push(w);
    setTimeout(() => { waiters = waiters.filter((x) => x !== w); res(null); }, ms);
  });
};
const bind = (s, a) => new Promise((res, rej) => { s.once('error', rej); s.bind(port, a, res); });
const fromDevice = (fn) => (m) => m.msg[0] === 0x82 && m.msg[1] === fn && m.msg.subarray(4, 7).equals(dv);

async function main() {
  await bind(uni, scoped(cfg.address || '::'));
  await bind(mc, scoped(group));
  mc.addMembership(group, `::%${iface}`);
  uni.setMulticastInterface(`::%${iface}`);
  const toGroup = (msg) => uni.send(msg, port, scoped(group));

  toGroup(bvlc(0x02, me, Buffer.from('01001008', 'hex')));     // Who-Is
  const iam = await next((m) => fromDevice(0x02)(m) && m.msg.includes(iAmOid));
  ok('Who-Is to the group -> Original-Broadcast I-Am via the group', iam && iam.group, iam && JSON.stringify({ from: iam.from, group: iam.group }));
  if (!iam) return;
  const dev = { address: iam.from, port: iam.port };

  toGroup(bvlc(0x03, me, dv));
  const ar = await next(fromDevice(0x05));
  ok('Address-Resolution -> Address-Resolution-ACK (unicast, dst = our VMAC)', ar && !ar.group && ar.msg.length === 10 && ar.msg.subarray(7, 10).equals(me));

  uni.send(bvlc(0x06, me), dev.port, dev.address);
  const var_ = await next(fromDevice(0x07));
  ok('Virtual-Address-Resolution -> ACK', var_ && var_.msg.subarray(7, 10).equals(me));

  const rp = (inv) => Buffer.from(`01040005${inv.toString(16).padStart(2, '0')}0c0c008000011955`, 'hex');
  const real = Buffer.alloc(5); real[0] = 0x44; real.writeFloatBE(pv, 1);
  uni.send(bvlc(0x01, me, dv, rp(9)), dev.port, dev.address);
  const ack = await next((m) => fromDevice(0x01)(m) && m.msg.includes(Buffer.from([0x30, 9, 0x0c])));
  ok(`ReadProperty present-value -> ${pv} in an Original-Unicast to our VMAC`, ack && !ack.group &&
    ack.msg.subarray(7, 10).equals(me) && ack.msg.includes(real), ack && ack.msg.toString('hex'));

  uni.send(bvlc(0x01, me, Buffer.from([0x3f, 0xff, 0xfe]), rp(10)), dev.port, dev.address);
  ok('a unicast for another VMAC is dropped', !(await next((m) => fromDevice(0x01)(m) && m.msg.includes(Buffer.from([0x30, 10])), 1000)));

  uni.send(bvlc(0x09, me, Buffer.from([0, 60])), dev.port, dev.address);
  const nak = await next(fromDevice(0x00));
  ok('Register-Foreign-Device -> Result NAK 0x0090', nak && nak.msg.length === 9 && nak.msg.readUInt16BE(7) === 0x0090);
}

const guard = setTimeout(() => { console.log('FAIL time-out'); failed++; finish(); }, 20000);
function finish() {
  clearTimeout(guard);
  for (const s of [uni, mc]) { try { s.close(); } catch (_) { /* not bound */ } }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}
main().then(finish, (e) => { console.log('FAIL', e.message); failed++; finish(); });
