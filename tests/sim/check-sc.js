#!/usr/bin/env node
// Self-check of the BACnet/SC test peers over loopback only (no namespaces; ports from the process
// id): bacsim + sc-device.js behind sc-hub.js, and a hand-written SC node that reads the device
// through the hub. Also: the hub refuses a foreign client certificate and another subprotocol, NAKs
// a duplicate VMAC and Address-Resolution; sc-device refuses a hub with a foreign certificate and
// goes back from the failover to the primary; the hub's byte-order and heartbeat quirks. Ends with "N passed, N failed" within 60 s.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const WebSocket = require('ws');
const sc = require('./sc-bvlc');

const here = __dirname;
const base = 30000 + (process.pid % 3000) * 6;
const simPort = base, bcastPort = base + 1, hubPort = base + 2, hub2Port = base + 3, quirkPort = base + 4;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'check-sc-'));
execFileSync('sh', [path.join(here, 'sc-certs.sh'), dir]);
const pem = (n) => path.join(dir, n);
let passed = 0, failed = 0;
const ok = (what, cond, detail = '') => {
  if (cond) passed++; else failed++;
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}${cond || !detail ? '' : ': ' + detail}`);
};

const procs = [];
function run(script, cfg) {
  const p = spawn(process.execPath, [path.join(here, script), typeof cfg === 'string' ? cfg : JSON.stringify(cfg)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  p.events = [];
  p.waiters = [];
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    let e; try { e = JSON.parse(l); } catch (_) { return; }
    if (process.env.VERBOSE) console.log(`  [${script}] ${l}`);
    p.events.push(e);
    p.waiters = p.waiters.filter((w) => !(w.pred(e) && (w.resolve(e), true)));
  });
  procs.push(p);
  return p;
}
// The first event (already seen or coming) that matches, or null after ms.
function waitEvent(p, pred, ms = 5000) {
  const seen = p.events.find(pred);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve) => {
    const w = { pred, resolve };
    p.waiters.push(w);
    setTimeout(() => { p.waiters = p.waiters.filter((x) => x !== w); resolve(null); }, ms);
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A minimal SC node: connect, then messages as decoded objects.
function node(url, certName, opts = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, opts.protocol ?? sc.SUBPROTOCOL_HUB, { cert: fs.readFileSync(pem(`${certName}.pem`)),
      key: fs.readFileSync(pem(`${certName}.key`)), ca: fs.readFileSync(pem('ca.pem')), checkServerIdentity: () => undefined,
      rejectUnauthorized: true, minVersion: 'TLSv1.3', handshakeTimeout: 3000, ...opts.tls });
    const n = { ws, inbox: [], waiters: [], closed: false };
    n.send = (m) => ws.send(sc.encode(m));
    n.next = (pred, ms = 3000) => {
      const i = n.inbox.findIndex(pred);
      if (i >= 0) return Promise.resolve(n.inbox.splice(i, 1)[0]);
      return new Promise((res) => {
        const w = { pred, res };
        n.waiters.push(w);
        setTimeout(() => { n.waiters = n.waiters.filter((x) => x !== w); res(null); }, ms);
      });
    };
    ws.on('message', (d) => {
      const m = sc.decode(d);
      const w = n.waiters.find((x) => x.pred(m));
      if (w) { n.waiters = n.waiters.filter((x) => x !== w); w.res(m); } else n.inbox.push(m);
    });
    ws.on('open', () => resolve(n));
    ws.on('error', (e) => { n.error = e.message; resolve(n); });
    ws.on('close', () => { n.closed = true; });
  });
}

const devVmac = Buffer.from('020000001234', 'hex'), cliVmac = Buffer.from('02aabbccddee', 'hex');
const whoIs = Buffer.from('01001008', 'hex');
// ReadProperty analog-value 1 present-value, invoke id `inv`.
const readPv = (inv) => Buffer.from(`01040005${inv.toString(16).padStart(2, '0')}0c0c008000011955`, 'hex');
const isRealAck = (npdu, inv, real) => npdu && npdu.includes(Buffer.from([0x30, inv, 0x0c])) &&
  npdu.includes(Buffer.concat([Buffer.from([0x44]), (() => { const b = Buffer.alloc(4); b.writeFloatBE(real); return b; })()]));

async function main() {
  const simCfg = path.join(dir, 'sim.json');
  fs.writeFileSync(simCfg, JSON.stringify({ maxRunSeconds: 60, devices: [{ instance: 1234, name: 'sc-sim', interface: '127.0.0.2',
    port: simPort, broadcastAddress: `127.0.0.3:${bcastPort}`, iAm: 'broadcast', objects: [{ id: 'ANALOG_VALUE:1',
      props: { OBJECT_NAME: { type: 'CHARACTER_STRING', value: 'AV1' }, PRESENT_VALUE: { type: 'REAL', value: 21.5 } } }] }] }));
  const sim = run('bacsim.js', simCfg);
  const hubCfg = { host: '127.0.0.1', port: hubPort, cert: pem('hub.pem'), key: pem('hub.key'), ca: pem('ca.pem'),
    vmac: '02000000aaaa', maxRunSeconds: 60 };
  const hub = run('sc-hub.js', hubCfg);
  ok('hub listening', await waitEvent(hub, (e) => e.ev === 'listening'));
  ok('simulator listening', await waitEvent(sim, (e) => e.ev === 'listening'));
  const devCfg = { primary: `wss://127.0.0.1:${hubPort}`, cert: pem('device.pem'), key: pem('device.key'), ca: pem('ca.pem'),
    vmac: devVmac.toString('hex'), uuid: '11111111-2222-4333-8444-555555555555', sim: { address: '127.0.0.2', port: simPort },
    local: '127.0.0.3', broadcast: { port: bcastPort }, heartbeatS: 2, maxRunSeconds: 60, quiet: true };
  const dev = run('sc-device.js', devCfg);
  const conn = await waitEvent(dev, (e) => e.ev === 'connected');
  ok('sc-device connected to the hub', conn && conn.hubVmac === '02000000aaaa', JSON.stringify(conn));
  ok('hub saw the device with its certificate CN', await waitEvent(hub, (e) => e.ev === 'connected' && e.vmac === '020000001234' && e.cn === 'sc test device'));

  ok('sc-device sends Heartbeat-Request when idle (heartbeatS 2)', await waitEvent(hub, (e) => e.ev === 'rx' &&
    e.function === 'heartbeatRequest' && e.vmac === '020000001234', 4000));

  const cli = await node(`wss://127.0.0.1:${hubPort}`, 'gateway');
  ok('client WebSocket open with the hub subprotocol', !cli.error && cli.ws.protocol === sc.SUBPROTOCOL_HUB, cli.error);
  cli.send({ fn: sc.F.CONNECT_REQUEST, id: 0x1001, payload: sc.connectPayload(cliVmac, sc.randomUuid(), 1600, 1497) });
  const acc = await cli.next((m) => m.fn === sc.F.CONNECT_ACCEPT);
  const accR = acc && sc.readConnect(acc.payload);
  ok('Connect-Accept: same message id, hub VMAC and sizes', accR && acc.id.readUInt16BE(0) === 0x1001 &&
    accR.vmac.toString('hex') === '02000000aaaa' && accR.maxBvlc === 1600 && accR.maxNpdu === 1497);

  cli.send({ fn: sc.F.ENCAPSULATED_NPDU, id: 0x2002, dest: sc.BROADCAST, payload: whoIs });
  const iam = await cli.next((m) => m.fn === sc.F.ENCAPSULATED_NPDU && m.payload.includes(Buffer.from('1000c4020004d2', 'hex')));
  ok('Who-Is broadcast -> I-Am from the device VMAC to the broadcast VMAC', iam && iam.orig?.equals(devVmac) && iam.dest?.equals(sc.BROADCAST),
    iam && `${iam.orig?.toString('hex')} -> ${iam.dest?.toString('hex')}`);

  cli.send({ fn: sc.F.ENCAPSULATED_NPDU, id: 0x2003, dest: devVmac, payload: readPv(7) });
  const ack = await cli.next((m) => m.fn === sc.F.ENCAPSULATED_NPDU && isRealAck(m.payload, 7, 21.5));
  ok('ReadProperty present-value through the hub: 21.5, orig = device, no dest', ack && ack.orig?.equals(devVmac) && !ack.dest);

  cli.send({ fn: sc.F.HEARTBEAT_REQUEST, id: 0x3003 });
  const hb = await cli.next((m) => m.fn === sc.F.HEARTBEAT_ACK);
  ok('Heartbeat-Request -> Heartbeat-ACK with the same id', hb && hb.id.readUInt16BE(0) === 0x3003);

  cli.send({ fn: sc.F.ADDRESS_RESOLUTION, id: 0x4004, dest: devVmac });
  const arNak = await cli.next((m) => m.fn === sc.F.RESULT);
  const arR = arNak && sc.readResult(arNak.payload);
  ok('Address-Resolution -> NAK 7/45', arR && arR.forFn === sc.F.ADDRESS_RESOLUTION && arR.nak && arR.errorClass === 7 &&
    arR.code === 45 && arNak.id.readUInt16BE(0) === 0x4004, JSON.stringify(arR));

  // A second node claiming the device's VMAC under another UUID.
  const dup = await node(`wss://127.0.0.1:${hubPort}`, 'gateway');
  dup.send({ fn: sc.F.CONNECT_REQUEST, id: 0x5005, payload: sc.connectPayload(devVmac, sc.randomUuid(), 1600, 1497) });
  const dupNak = await dup.next((m) => m.fn === sc.F.RESULT);
  ok('duplicate VMAC -> NAK 00 00 <id> 06 01 00 00 07 00 97', dupNak && sc.encode(dupNak).equals(Buffer.from('0000500506010000070097', 'hex')),
    dupNak && sc.encode(dupNak).toString('hex'));
  await sleep(200);
  ok('duplicate connection closed', dup.closed);
  cli.send({ fn: sc.F.ENCAPSULATED_NPDU, id: 0x2004, dest: devVmac, payload: readPv(8) });
  ok('the first holder of the VMAC still answers', await cli.next((m) => m.fn === sc.F.ENCAPSULATED_NPDU && isRealAck(m.payload, 8, 21.5)));

  const other = await node(`wss://127.0.0.1:${hubPort}`, 'gateway', { protocol: sc.SUBPROTOCOL_DIRECT });
  ok('dc.bsc.bacnet.org refused by the hub', !!other.error && !!(await waitEvent(hub, (e) => e.ev === 'rejected' && e.reason === 'subprotocol')), other.error);
  const old12 = await node(`wss://127.0.0.1:${hubPort}`, 'gateway', { tls: { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2' } });
  ok('TLS 1.2 refused by the hub', !!old12.error && !!(await waitEvent(hub, (e) => e.ev === 'rejected' && e.reason === 'tls')), old12.error);
  const before = hub.events.length;
  const foreign = await node(`wss://127.0.0.1:${hubPort}`, 'foreign-node');
  await sleep(300);
  const fresh = (e) => hub.events.indexOf(e) >= before;
  ok('foreign client certificate refused by the hub', (!!foreign.error || foreign.closed) &&
    !!(await waitEvent(hub, (e) => fresh(e) && e.ev === 'rejected' && (e.reason === 'tls' || e.reason === 'certificate'))) &&
    !hub.events.some((e) => fresh(e) && e.ev === 'connected'), foreign.error);
  if (process.env.VERBOSE) console.log('  foreign client saw:', foreign.error, foreign.closed);

  cli.send({ fn: sc.F.DISCONNECT_REQUEST, id: 0x6006 });
  const dack = await cli.next((m) => m.fn === sc.F.DISCONNECT_ACK);
  await sleep(200);
  ok('Disconnect-Request -> Disconnect-ACK, then closed', dack && dack.id.readUInt16BE(0) === 0x6006 && cli.closed);

  // A hub with a certificate of the foreign CA: the device must not connect.
  const fhub = run('sc-hub.js', { ...hubCfg, port: hub2Port, cert: pem('foreign-hub.pem'), key: pem('foreign-hub.key') });
  await waitEvent(fhub, (e) => e.ev === 'listening');
  const dev2 = run('sc-device.js', { ...devCfg, primary: `wss://127.0.0.1:${hub2Port}`, vmac: '020000005678', local: '127.0.0.4',
    broadcast: { port: bcastPort + 10000 } });
  const refused = await waitEvent(dev2, (e) => e.ev === 'connectFailed', 4000);
  ok('sc-device refuses a hub with a foreign certificate', refused && !dev2.events.some((e) => e.ev === 'connected') &&
    !fhub.events.some((e) => e.ev === 'connected'), JSON.stringify(refused));
  dev2.kill('SIGTERM');
  fhub.kill('SIGTERM');
  await sleep(300);

  // Failover: the primary is down at first; once it is up, the device leaves the failover.
  const dev3 = run('sc-device.js', { ...devCfg, primary: `wss://127.0.0.1:${hub2Port}`, failover: `wss://127.0.0.1:${hubPort}`,
    vmac: '020000009abc', uuid: undefined, local: '127.0.0.4', broadcast: { port: bcastPort + 10000 }, reconnectMaxMs: 1000 });
  const onFailover = await waitEvent(dev3, (e) => e.ev === 'connected', 6000);
  ok('sc-device on the failover while the primary is down', onFailover && onFailover.role === 'failover', JSON.stringify(onFailover));
  const hub2 = run('sc-hub.js', { ...hubCfg, port: hub2Port, vmac: '02000000bbbb' });
  const back = await waitEvent(dev3, (e) => e.ev === 'connected' && e.role === 'primary', 6000);
  ok('sc-device back on the primary once it is up', back && back.hubVmac === '02000000bbbb');
  ok('failover hub saw it leave', await waitEvent(hub, (e) => e.ev === 'disconnected' && e.vmac === '020000009abc', 3000));
  // A hub crash: the device goes to the failover.
  const n0 = dev3.events.length;
  hub2.kill('SIGKILL');
  const lost = await waitEvent(dev3, (e) => e.ev === 'disconnected' && e.role === 'primary', 3000);
  const again = await waitEvent(dev3, (e) => dev3.events.indexOf(e) > n0 && e.ev === 'connected' && e.role === 'failover', 6000);
  ok('after a primary hub crash (SIGKILL) the device is on the failover', lost && again);

  // A hub with the byte-order quirks of a little-endian implementation, probing idle nodes.
  const qhub = run('sc-hub.js', { ...hubCfg, port: quirkPort, quirks: { swappedSizes: true, swappedResultCodes: true, heartbeatIdleS: 1 } });
  await waitEvent(qhub, (e) => e.ev === 'listening');
  const q = await node(`wss://127.0.0.1:${quirkPort}`, 'gateway');
  q.send({ fn: sc.F.CONNECT_REQUEST, id: 0x0102, payload: sc.connectPayload(cliVmac, sc.randomUuid(), 1600, 1497) });
  const qa = await q.next((m) => m.fn === sc.F.CONNECT_ACCEPT);
  ok('swappedSizes: Connect-Accept sizes little-endian (40 06 d9 05)', qa && qa.payload.subarray(22).equals(Buffer.from('4006d905', 'hex')));
  q.send({ fn: sc.F.ADDRESS_RESOLUTION, id: 0x0203, dest: devVmac });
  const qn = await q.next((m) => m.fn === sc.F.RESULT);
  ok('swappedResultCodes: NAK class/code little-endian (07 00 2d 00)', qn && qn.payload.subarray(3, 7).equals(Buffer.from('07002d00', 'hex')));
  const probeHb = await q.next((m) => m.fn === sc.F.HEARTBEAT_REQUEST, 2500);
  ok('heartbeatIdleS: Heartbeat-Request from the hub after 1 s idle', !!probeHb);
  q.ws.close();

  // SIGTERM on sc-device: Disconnect-Request to the hub, then exit.
  const exited = new Promise((r) => dev.on('exit', (code) => r(code)));
  dev.kill('SIGTERM');
  ok('sc-device exits 0 on SIGTERM', (await Promise.race([exited, sleep(3000).then(() => 'timeout')])) === 0);
  ok('hub saw its Disconnect-Request', await waitEvent(hub, (e) => e.ev === 'disconnected' && e.vmac === '020000001234' &&
    e.reason === 'disconnect-request', 2000));
  void hub2;
}

const guard = setTimeout(() => { console.log('FAIL time-out'); failed++; finish(); }, 60000);
function finish() {
  clearTimeout(guard);
  for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  setTimeout(() => process.exit(failed ? 1 : 0), 300);
}
main().then(finish, (e) => { console.log('FAIL', e.stack); failed++; finish(); });
