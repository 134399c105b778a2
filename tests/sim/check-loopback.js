#!/usr/bin/env node
// Self-check of bacsim.js over loopback only (127.0.0.1), no namespaces, no root: the simulator runs
// as a child with devices on 127.0.0.1 ports, and this script sends hand-encoded requests from a
// plain UDP socket and judges the answers byte by byte. Covers ReadPropertyMultiple, maxApdu,
// abortRequestsOver, answerDelayMs / setDelay, silent devices, fault rules for readPropertyMultiple,
// SubscribeCOV with its notifications, restart, priorityArray and forgeCov, late answers of every
// kind, random loss with a seed.
// Usage: node check-loopback.js   (prints PASS/FAIL lines and "N passed, N failed")
'use strict';
const { spawn } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const assert = require('assert/strict');
const E = require('@bacnet-js/client');
const RPM = require('@bacnet-js/client/dist/lib/services/ReadPropertyMultiple').default;
const CovNotify = require('@bacnet-js/client/dist/lib/services/CovNotify').default;
const P = E.PropertyIdentifier;

// Ports from the pid, so two runs side by side do not meet: port(0) is this script's socket (where
// COV notifications and the I-Am of device 108's restart come), port(n) device 100 + n.
const BASE = 42000 + (process.pid % 1000) * 16;
const port = (n) => BASE + n;
const dev = (n, extra) => ({ instance: 100 + n, name: `d${100 + n}`, interface: '127.0.0.1', port: port(n), iAm: 'unicast', ...extra });
const av1 = { id: 'ANALOG_VALUE:1', commandable: true, props: {
  OBJECT_NAME: { type: 'CHARACTER_STRING', value: 'av1' },
  PRESENT_VALUE: { type: 'REAL', value: 21.5 },
  STATUS_FLAGS: { type: 'BIT_STRING', value: [false, false, false, false] },
  DESCRIPTION: { type: 'CHARACTER_STRING', value: 'optional one' } } };
const config = { maxRunSeconds: 60, devices: [
  dev(1, { objects: [av1] }),
  dev(2, { objects: [av1], readPropertyMultiple: false }),
  dev(3, { maxApdu: 128, generate: [{ type: 'ANALOG_INPUT', count: 40, start: 1 }] }),
  dev(4, { objects: [av1], abortRequestsOver: 3 }),
  dev(5, { objects: [av1], abortRequestsOver: 1, abortReason: 'OUT_OF_RESOURCES' }),
  dev(6, { objects: [av1], answerDelayMs: 400 }),
  dev(7, { objects: [av1], silent: true }),
  dev(8, { objects: [av1], broadcastAddress: `127.0.0.1:${port(0)}` }),
  dev(9, { objects: [av1], cov: false }),
  dev(10, { objects: [av1] }),
  dev(11, { objects: [av1], abortRequestsOver: 2 }),
  dev(12, { objects: [av1], lossPercent: 50, seed: 7 }),
] };

// ---------- hand encoding ---------------------------------------------------------
const hex = (n, octets) => n.toString(16).padStart(octets * 2, '0');
const oid = (type, inst) => hex(((type << 22) | inst) >>> 0, 4);
const ctx = (tag, n) => (n < 256 ? hex((tag << 4) | 9, 1) + hex(n, 1) : hex((tag << 4) | 10, 1) + hex(n, 2));   // context tag, 1 or 2 octets
// accesses: [[type, instance, [prop | [prop, index], ...]], ...]
const rpmBody = (accesses) => accesses.map(([t, i, props]) => '0c' + oid(t, i) + '1e' +
  props.map((p) => (Array.isArray(p) ? ctx(0, p[0]) + ctx(1, p[1]) : ctx(0, p))).join('') + '1f').join('');
let nextInvoke = 1;
// Confirmed request APDU; maxApduCode 5 = 1476 octets.
const confirmed = (service, body, maxApduCode = 5) => {
  const invokeId = nextInvoke++ & 0xff;
  return { invokeId, apdu: '00' + hex(maxApduCode, 1) + hex(invokeId, 1) + hex(service, 1) + body };
};
const rpm = (accesses, code) => confirmed(14, rpmBody(accesses), code);
const rp = (t, i, p) => confirmed(12, '0c' + oid(t, i) + ctx(1, p));
// SubscribeCOV; without `confirmed` and `lifetime` a cancellation.
const subscribe = (pid, t, i, confirmedNotes, lifetime) => confirmed(5, ctx(0, pid) + '1c' + oid(t, i) +
  (confirmedNotes === undefined ? '' : '29' + (confirmedNotes ? '01' : '00')) + (lifetime === undefined ? '' : ctx(3, lifetime)));
// WriteProperty of present-value at a priority; real === null writes NULL (relinquishes the slot).
const realHex = (x) => { const b = Buffer.alloc(4); b.writeFloatBE(x); return b.toString('hex'); };
const writePv = (t, i, real, priority) => confirmed(15, '0c' + oid(t, i) + '1955' + '3e' +
  (real === null ? '00' : '44' + realHex(real)) + '3f' + ctx(4, priority));
// COV notification parameters (the same in the confirmed and the unconfirmed service): present-value
// as a Real and status-flags, normal unless given.
const covBody = (pid, device, t, i, remaining, real, flags = '820400') => ctx(0, pid) + '1c' + oid(DEV, device) +
  '2c' + oid(t, i) + ctx(3, remaining) + '4e' + '0955' + '2e' + '44' + realHex(real) + '2f' + '096f' + '2e' + flags + '2f' + '4f';

// ---------- the wire ----------------------------------------------------------------
const sock = dgram.createSocket('udp4');
const inbox = [];   // {port, apdu: hex}
let waiters = [];
sock.on('message', (m, rinfo) => {
  let pos = 4 + 2;                                   // BVLC, NPDU version + control (the simulator sends no addresses)
  if (m[5] & 0x08) pos += 3 + m[pos + 2];
  const got = { port: rinfo.port, apdu: m.subarray(pos).toString('hex'), at: Date.now() };
  inbox.push(got);
  waiters = waiters.filter((w) => !(w.pred(got) && (w.resolve(got), true)));
});
function send(n, apduHex, control = '04') {
  const npdu = Buffer.from('01' + control + apduHex, 'hex');  // 04: expecting reply
  const b = Buffer.concat([Buffer.from([0x81, 0x0a, (npdu.length + 4) >> 8, (npdu.length + 4) & 255]), npdu]);
  sock.send(b, port(n), '127.0.0.1');
}
const waitReply = (pred, ms) => new Promise((resolve) => {
  const hit = inbox.find(pred); if (hit) return resolve(hit);
  const w = { pred, resolve: (g) => { clearTimeout(t); resolve(g); } };
  const t = setTimeout(() => { waiters = waiters.filter((x) => x !== w); resolve(null); }, ms);
  waiters.push(w);
});
// The answer to a confirmed request: the APDU as hex, or null when none came within ms.
const invokeOf = (apdu) => parseInt(apdu.slice(2, 4), 16);
async function ask(n, req, ms = 2000) {
  send(n, req.apdu);
  const got = await waitReply((g) => g.port === port(n) && !'01'.includes(g.apdu[0]) && invokeOf(g.apdu) === req.invokeId, ms);
  return got && got.apdu;
}
const ack = (req, body) => '30' + hex(req.invokeId, 1) + '0e' + body;   // ComplexACK to ReadPropertyMultiple
// What arrives after a mark (inbox.length at the time): COV notifications are told apart from old ones.
const mark = () => inbox.length;
const after = (m, pred, ms) => waitReply((g) => inbox.indexOf(g) >= m && pred(g), ms);
// A COV notification from device 100 + n for process pid, unconfirmed ('10 02') or confirmed ('00 .. .. 01').
const isCov = (n, pid) => (g) => g.port === port(n) &&
  (g.apdu.startsWith('1002' + ctx(0, pid)) || (/^00..../.test(g.apdu) && g.apdu.slice(6, 8) === '01' && g.apdu.slice(8).startsWith(ctx(0, pid))));
// timeRemaining of a notification, by the package's own decoder (second opinion on the bytes).
const remainingOf = (apdu) => {
  const b = Buffer.from(apdu.slice(apdu.startsWith('10') ? 4 : 8), 'hex');
  return CovNotify.decode(b, 0, b.length).timeRemaining;
};

// ---------- the simulator -----------------------------------------------------------
const cfgPath = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'bacsim-')), 'loopback.json');
fs.writeFileSync(cfgPath, JSON.stringify(config));
const sim = { events: [], waiters: [] };
sim.child = spawn(process.execPath, [path.join(__dirname, 'bacsim.js'), cfgPath], { stdio: ['pipe', 'pipe', 'inherit'] });
readline.createInterface({ input: sim.child.stdout }).on('line', (l) => {
  const ev = JSON.parse(l); sim.events.push(ev);
  sim.waiters = sim.waiters.filter((w) => !(w.pred(ev) && (w.resolve(ev), true)));
});
sim.waitFor = (pred, ms = 3000) => new Promise((resolve, reject) => {
  const hit = sim.events.find(pred); if (hit) return resolve(hit);
  const t = setTimeout(() => reject(new Error('timeout waiting for sim event')), ms);
  sim.waiters.push({ pred, resolve: (e) => { clearTimeout(t); resolve(e); } });
});
sim.cmd = (c) => { sim.child.stdin.write(JSON.stringify(c) + '\n');
  return sim.waitFor((e) => (e.ev === 'ok' || e.ev === 'badCommand') && !e.seen && (e.seen = true)); };

let passed = 0, failed = 0;
async function step(name, fn) {
  try { await fn(); passed++; console.log(`PASS ${name}`); }
  catch (e) { failed++; console.log(`FAIL ${name}: ${e.message}`); }
}

const O = E.ObjectType, AV = O.ANALOG_VALUE, DEV = O.DEVICE;
const charString = (s) => {   // UTF-8 Character String; lengths over 4 take an extra length octet
  const b = Buffer.from(s), n = b.length + 1;
  return (n < 5 ? hex(0x70 | n, 1) : '75' + hex(n, 1)) + '00' + b.toString('hex');
};

async function main() {
  await new Promise((r) => sock.bind(port(0), '127.0.0.1', r));
  for (const d of config.devices) await sim.waitFor((e) => e.ev === 'listening' && e.device === d.instance);

  await step('ReadPropertyMultiple, two objects, an unknown property among good values, array index 0', async () => {
    const req = rpm([[AV, 1, [P.PRESENT_VALUE, P.VENDOR_NAME]], [DEV, 101, [P.OBJECT_NAME, [P.OBJECT_LIST, 0]]]]);
    assert.equal(await ask(1, req), ack(req,
      '0c' + oid(AV, 1) + '1e' + '2955' + '4e' + '4441ac0000' + '4f' +            // present-value Real 21.5
      '2979' + '5e' + '9102' + '9120' + '5f' + '1f' +                              // vendor-name: property / unknown-property
      '0c' + oid(DEV, 101) + '1e' + '294d' + '4e' + charString('d101') + '4f' +
      '294c' + '3900' + '4e' + '2102' + '4f' + '1f'));                            // object-list[0] = 2
    const ev = await sim.waitFor((e) => e.ev === 'readPropertyMultiple' && e.invokeId === req.invokeId);
    assert.equal(ev.count, 4);
    assert.deepEqual(ev.props, [{ obj: '2:1', prop: 85 }, { obj: '2:1', prop: 121 }, { obj: '8:101', prop: 77 },
      { obj: '8:101', prop: 76, index: 0 }]);
  });

  await step('ReadPropertyMultiple results in place: errors, indexes, wildcard device instance', async () => {
    const cases = [   // [access, expected listOfResults body of the one object]
      [[AV, 99, [P.PRESENT_VALUE]], '0c' + oid(AV, 99) + '1e2955' + '5e' + '9101' + '911f' + '5f1f'],          // object / unknown-object
      [[DEV, 101, [[P.OBJECT_LIST, 99]]], '0c' + oid(DEV, 101) + '1e294c3963' + '5e' + '9102' + '912a' + '5f1f'], // invalid-array-index
      [[AV, 1, [[P.PRESENT_VALUE, 1]]], '0c' + oid(AV, 1) + '1e29553901' + '5e' + '9102' + '9132' + '5f1f'],    // property-is-not-an-array
      [[DEV, 101, [[P.OBJECT_LIST, 2]]], '0c' + oid(DEV, 101) + '1e294c3902' + '4e' + 'c4' + oid(AV, 1) + '4f1f'],
      [[DEV, 4194303, [P.OBJECT_NAME]], '0c' + oid(DEV, 101) + '1e294d' + '4e' + charString('d101') + '4f1f'],
      [[AV, 1, [[P.ALL, 1]]], '0c' + oid(AV, 1) + '1e29083901' + '5e' + '9102' + '9132' + '5f1f'],
    ];
    for (const [access, body] of cases) {
      const req = rpm([access]);
      assert.equal(await ask(1, req), ack(req, body), JSON.stringify(access));
    }
  });

  await step('ReadPropertyMultiple ALL / REQUIRED / OPTIONAL answer with what the object has', async () => {
    const ids = async (special) => {
      const req = rpm([[AV, 1, [special]]]);
      const body = Buffer.from((await ask(1, req)).slice(6), 'hex');
      const d = RPM.decodeAcknowledge(body, 0, body.length);   // the package's own decoder as a second opinion
      return d.values[0].values.map((v) => v.id).sort((a, b) => a - b);
    };
    const has = [P.DESCRIPTION, P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PRESENT_VALUE, P.PRIORITY_ARRAY,
      P.PROPERTY_LIST, P.RELINQUISH_DEFAULT, P.STATUS_FLAGS].sort((a, b) => a - b);
    assert.deepEqual(await ids(P.ALL), has);
    assert.deepEqual(await ids(P.REQUIRED), has.filter((p) => p !== P.DESCRIPTION));
    assert.deepEqual(await ids(P.OPTIONAL), [P.DESCRIPTION]);
  });

  await step('"readPropertyMultiple": false -> Reject unrecognized-service; ReadProperty still served', async () => {
    const req = rpm([[AV, 1, [P.PRESENT_VALUE]]]);
    assert.equal(await ask(2, req), '60' + hex(req.invokeId, 1) + '09');
    await sim.waitFor((e) => e.ev === 'unsupported' && e.device === 102 && e.service === 'readPropertyMultiple');
    const r = rp(AV, 1, P.PRESENT_VALUE);
    assert.equal(await ask(2, r), '30' + hex(r.invokeId, 1) + '0c' + '0c' + oid(AV, 1) + '1955' + '3e4441ac00003f');
  });

  await step('maxApdu announced in I-Am (default 1476, configured 128)', async () => {
    for (const [n, maxApdu] of [[1, '2205c4'], [3, '2180']]) {
      send(n, '1008');   // Who-Is, no range
      const got = await waitReply((g) => g.port === port(n) && g.apdu.startsWith('1000'), 2000);
      assert.ok(got, `no I-Am from device ${100 + n}`);
      assert.equal(got.apdu, '1000' + 'c4' + oid(DEV, 100 + n) + maxApdu + '9103' + '2203e7');
    }
  });

  await step('answers longer than maxApdu 128 -> Abort segmentation-not-supported; short ones served', async () => {
    for (const req of [rpm([[DEV, 103, [P.ALL]]]), rp(DEV, 103, P.OBJECT_LIST)]) {
      assert.equal(await ask(3, req), '71' + hex(req.invokeId, 1) + '04');
    }
    const ev = await sim.waitFor((e) => e.ev === 'tooLong' && e.device === 103 && e.service === 'readPropertyMultiple');
    assert.equal(ev.maxApdu, 128);
    const small = rpm([[DEV, 103, [[P.OBJECT_LIST, 0]]]]);
    assert.equal(await ask(3, small), ack(small, '0c' + oid(DEV, 103) + '1e294c3900' + '4e2129' + '4f1f'));
    const max = rpm([[DEV, 103, [P.MAX_APDU_LENGTH_ACCEPTED]]]);
    assert.equal(await ask(3, max), ack(max, '0c' + oid(DEV, 103) + '1e293e' + '4e2180' + '4f1f'));
  });

  await step("the requester's own max-APDU (50) also bounds a ReadPropertyMultiple ACK", async () => {
    const req = rpm([[DEV, 101, [P.ALL]]], 0);
    assert.equal(await ask(1, req), '71' + hex(req.invokeId, 1) + '04');
  });

  await step('a request longer than maxApdu 128 -> Abort buffer-overflow', async () => {
    const req = rpm([[DEV, 103, Array(70).fill(P.OBJECT_NAME)]]);
    assert.equal(await ask(3, req), '71' + hex(req.invokeId, 1) + '01');
    const ev = await sim.waitFor((e) => e.ev === 'requestTooLong' && e.invokeId === req.invokeId);
    assert.equal(ev.bytes, req.apdu.length / 2);
  });

  await step('abortRequestsOver: more properties than N -> Abort with the configured reason', async () => {
    const cases = [   // [device, properties asked, expected answer: reason or 'ack']
      [4, 3, 'ack'], [4, 4, '01'], [5, 1, 'ack'], [5, 2, '09']];
    for (const [n, count, want] of cases) {
      const req = rpm([[AV, 1, Array(count).fill(P.PRESENT_VALUE)]]);
      const got = await ask(n, req);
      if (want === 'ack') assert.equal(got.slice(0, 6), '30' + hex(req.invokeId, 1) + '0e', `${n}/${count}`);
      else assert.equal(got, '71' + hex(req.invokeId, 1) + want, `${n}/${count}`);
    }
  });

  await step('fault rules for readPropertyMultiple: matched by any asked object, then reject/abort/error/drop', async () => {
    const cases = [   // [rule fields, expected answer (null: none)]
      [{ action: 'reject', reason: 'OTHER' }, (id) => '60' + id + '00'],
      [{ action: 'abort', reason: 'OUT_OF_RESOURCES' }, (id) => '71' + id + '09'],
      [{ action: 'error', errorClass: 'DEVICE', errorCode: 'OPERATIONAL_PROBLEM' }, (id) => '50' + id + '0e' + '9100' + '9119'],
      [{ action: 'drop' }, () => null],
    ];
    for (const [rule, want] of cases) {
      await sim.cmd({ cmd: 'fault', rule: { service: 'readPropertyMultiple', obj: 'ANALOG_VALUE:1', count: 1, ...rule } });
      const other = rpm([[DEV, 101, [P.OBJECT_NAME]]]);      // does not ask for AV1: served, rule kept
      assert.equal((await ask(1, other)).slice(0, 2), '30', rule.action);
      const hit = rpm([[DEV, 101, [P.OBJECT_NAME]], [AV, 1, [P.PRESENT_VALUE]]]);
      assert.equal(await ask(1, hit, 700), want(hex(hit.invokeId, 1)), rule.action);
      const again = rpm([[AV, 1, [P.PRESENT_VALUE]]]);       // count 1: used up
      assert.equal((await ask(1, again)).slice(0, 2), '30', rule.action);
    }
  });

  await step('answerDelayMs: the delayed device answers after the prompt one, not before its delay; setDelay moves it', async () => {
    const race = async (first, second) => {
      const a = rpm([[AV, 1, [P.PRESENT_VALUE]]]), b = rpm([[AV, 1, [P.PRESENT_VALUE]]]);
      const t0 = Date.now();
      const [ra, rb] = await Promise.all([ask(first, a), ask(second, b)]);
      assert.ok(ra && rb, 'both answer');
      const at = (req) => inbox.find((g) => g.apdu.startsWith('30' + hex(req.invokeId, 1))).at;
      return { order: at(a) <= at(b) ? [first, second] : [second, first], slow: Math.max(at(a), at(b)) - t0 };
    };
    let r = await race(6, 1);
    assert.deepEqual(r.order, [1, 6]);
    assert.ok(r.slow >= 400 - 5, `delayed answer after ${r.slow} ms`);   // timers may fire a hair early
    assert.equal((await sim.cmd({ cmd: 'setDelay', device: 106, ms: 0 })).ev, 'ok');
    assert.equal((await sim.cmd({ cmd: 'set-delay', device: 101, ms: 400 })).ev, 'ok');
    r = await race(1, 6);
    assert.deepEqual(r.order, [6, 1]);
    assert.equal((await sim.cmd({ cmd: 'setDelay', device: 999, ms: 1 })).ev, 'badCommand');
    await sim.cmd({ cmd: 'setDelay', ms: 0 });
  });

  await step('"silent": every request heard (event ignored), none answered; the silent command turns it off and on', async () => {
    const asks = () => [rp(AV, 1, P.PRESENT_VALUE), rpm([[AV, 1, [P.PRESENT_VALUE]]])];
    for (const req of asks()) {
      assert.equal(await ask(7, req, 500), null);
      await sim.waitFor((e) => e.ev === 'ignored' && e.device === 107 && e.invokeId === req.invokeId);
    }
    send(7, '1008');   // Who-Is, no range
    assert.equal(await waitReply((g) => g.port === port(7) && g.apdu.startsWith('1000'), 500), null);
    await sim.waitFor((e) => e.ev === 'ignored' && e.device === 107 && e.service === 'whoIs');
    assert.equal((await sim.cmd({ cmd: 'silent', device: 107, on: false })).ev, 'ok');
    for (const req of asks()) assert.equal((await ask(7, req)).slice(0, 2), '30');
    assert.equal((await sim.cmd({ cmd: 'silent', device: 107 })).ev, 'ok');
    assert.equal(await ask(7, rp(AV, 1, P.PRESENT_VALUE), 500), null);
    assert.equal((await sim.cmd({ cmd: 'silent', device: 999 })).ev, 'badCommand');
    // An I-Am on command from the entry at a given address; none there is a bad command.
    assert.equal((await sim.cmd({ cmd: 'iam', device: 101, interface: '127.0.0.2' })).ev, 'badCommand');
  });

  const from = `127.0.0.1:${port(0)}`;
  const setPv = (device, real) => sim.cmd({ cmd: 'set', device, obj: 'ANALOG_VALUE:1', prop: 'PRESENT_VALUE', value: { type: 'REAL', value: real } });

  await step('SubscribeCOV accepted: Simple-ACK, then the initial unconfirmed notification; events and subscriptions', async () => {
    const m = mark(), req = subscribe(17, AV, 1, false, 60);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    const note = await after(m, isCov(8, 17), 1000);
    assert.ok(note, 'no initial notification');
    assert.equal(note.apdu, '1002' + covBody(17, 108, AV, 1, 60, 21.5));
    assert.ok(inbox.indexOf(note) > inbox.findIndex((g) => g.apdu === '20' + hex(req.invokeId, 1) + '05'), 'notification after the ACK');
    const ev = await sim.waitFor((e) => e.ev === 'subscribeCov' && e.invokeId === req.invokeId);
    assert.deepEqual([ev.device, ev.from, ev.processId, ev.obj, ev.confirmed, ev.lifetime], [108, from, 17, '2:1', false, 60]);
    await sim.waitFor((e) => e.ev === 'covSubscribed' && e.device === 108 && e.processId === 17 && e.lifetime === 60);
    const n = await sim.waitFor((e) => e.ev === 'covNotify' && e.device === 108 && e.processId === 17);
    assert.deepEqual([n.to, n.obj, n.confirmed, n.value], [from, '2:1', false, { type: 'REAL', value: 21.5 }]);
    await sim.cmd({ cmd: 'subscriptions', device: 108 });
    const list = sim.events.filter((e) => e.ev === 'subscriptions' && e.device === 108).pop().list;
    assert.equal(list.length, 1);
    assert.deepEqual({ ...list[0], remaining: undefined }, { from: '127.0.0.1', port: port(0), processId: 17, obj: '2:1', confirmed: false, remaining: undefined });
    assert.ok(list[0].remaining >= 58 && list[0].remaining <= 60, `remaining ${list[0].remaining}`);
  });

  await step('a set of present-value and of status-flags each notify; an unchanged value does not', async () => {
    let m = mark();
    assert.equal((await setPv(108, 30)).ev, 'ok');
    let note = await after(m, isCov(8, 17), 1000);
    assert.ok(note, 'no notification after set');
    const left = remainingOf(note.apdu);
    assert.ok(left >= 58 && left <= 60, `timeRemaining ${left}`);
    assert.equal(note.apdu, '1002' + covBody(17, 108, AV, 1, left, 30));
    m = mark();
    await sim.cmd({ cmd: 'set', device: 108, obj: 'ANALOG_VALUE:1', prop: 'STATUS_FLAGS', value: { type: 'BIT_STRING', value: [true, false, false, false] } });
    note = await after(m, isCov(8, 17), 1000);
    assert.ok(note, 'no notification after status-flags');
    assert.equal(note.apdu, '1002' + covBody(17, 108, AV, 1, remainingOf(note.apdu), 30, '820480'));   // in-alarm
    m = mark();
    await setPv(108, 30);
    assert.equal(await after(m, isCov(8, 17), 400), null, 'same value notified');
  });

  await step('a renewal with the same key replaces the subscription; a cancellation ends it', async () => {
    let m = mark(), req = subscribe(17, AV, 1, false, 300);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    const note = await after(m, isCov(8, 17), 1000);
    assert.equal(note && note.apdu, '1002' + covBody(17, 108, AV, 1, 300, 30, '820480'));
    await sim.cmd({ cmd: 'subscriptions', device: 108 });
    let list = sim.events.filter((e) => e.ev === 'subscriptions' && e.device === 108).pop().list;
    assert.deepEqual(list.map((s) => [s.processId, s.remaining]), [[17, 300]]);
    req = subscribe(17, AV, 1);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    const ev = await sim.waitFor((e) => e.ev === 'subscribeCov' && e.invokeId === req.invokeId);
    assert.deepEqual([ev.confirmed, ev.lifetime, ev.cancel], [null, null, true]);
    await sim.waitFor((e) => e.ev === 'covCancelled' && e.device === 108 && e.processId === 17);
    m = mark();
    await setPv(108, 31);
    assert.equal(await after(m, isCov(8, 17), 400), null, 'notified after cancellation');
    await sim.cmd({ cmd: 'subscriptions', device: 108 });
    list = sim.events.filter((e) => e.ev === 'subscriptions' && e.device === 108).pop().list;
    assert.deepEqual(list, []);
  });

  await step('SubscribeCOV answers: unknown object, fault rules, cov:false device (Reject unrecognized-service)', async () => {
    let req = subscribe(19, AV, 99, false, 60);
    assert.equal(await ask(8, req), '50' + hex(req.invokeId, 1) + '05' + '9101' + '911f');      // object / unknown-object
    await sim.cmd({ cmd: 'fault', rule: { service: 'subscribeCov', device: 108, action: 'error', errorClass: 'SERVICES',
      errorCode: 'COV_SUBSCRIPTION_FAILED', count: 1 } });
    req = subscribe(19, AV, 1, false, 60);
    assert.equal(await ask(8, req), '50' + hex(req.invokeId, 1) + '05' + '9105' + '912b');      // services / cov-subscription-failed
    req = subscribe(19, AV, 1);                                                                   // rule used up: served
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    req = confirmed(5, ctx(0, 19) + '1c' + oid(AV, 1) + ctx(3, 60));                             // lifetime without [2]
    assert.equal(await ask(8, req), '60' + hex(req.invokeId, 1) + '05');                          // missing-required-parameter
    req = subscribe(19, AV, 1, false, 60);
    assert.equal(await ask(9, req), '60' + hex(req.invokeId, 1) + '09');
    await sim.waitFor((e) => e.ev === 'unsupported' && e.device === 109 && e.service === 'subscribeCov');
    assert.equal(await after(mark(), isCov(9, 19), 300), null);
  });

  await step('confirmed subscription: ConfirmedCOVNotification, its Simple-ACK recorded; no ACK -> covNoAck, no retry', async () => {
    let m = mark(), req = subscribe(18, AV, 1, true, 120);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    let note = await after(m, isCov(8, 18), 1000);
    assert.ok(note, 'no initial confirmed notification');
    let inv = note.apdu.slice(4, 6);
    // The package's request header: max-segments 65 (0x70) without segmented-response-accepted, max-APDU 1476.
    assert.equal(note.apdu, '0075' + inv + '01' + covBody(18, 108, AV, 1, 120, 31, '820480'));
    send(8, '20' + inv + '01', '00');                                                             // Simple-ACK
    const a = await sim.waitFor((e) => e.ev === 'covAck' && e.device === 108 && e.invokeId === parseInt(inv, 16));
    assert.equal(a.from, from);
    m = mark();
    await setPv(108, 32);
    note = await after(m, isCov(8, 18), 1000);
    assert.ok(note, 'no confirmed notification after set');
    inv = note.apdu.slice(4, 6);
    assert.equal(note.apdu, '0075' + inv + '01' + covBody(18, 108, AV, 1, remainingOf(note.apdu), 32, '820480'));
    const n = await sim.waitFor((e) => e.ev === 'covNoAck' && e.device === 108 && e.invokeId === parseInt(inv, 16), 4500);
    assert.equal(n.to, from);
    assert.equal(inbox.filter((g) => inbox.indexOf(g) >= m && isCov(8, 18)(g)).length, 1, 'retried');
    req = subscribe(18, AV, 1);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
  });

  await step('lifetime 1 s: notifications until it runs out, covExpired, none after', async () => {
    const m = mark(), req = subscribe(20, AV, 1, false, 1);
    assert.equal(await ask(10, req), '20' + hex(req.invokeId, 1) + '05');
    const note = await after(m, isCov(10, 20), 1000);
    assert.equal(note && note.apdu, '1002' + covBody(20, 110, AV, 1, 1, 21.5));
    await setPv(110, 22);
    assert.equal((await after(m, (g) => isCov(10, 20)(g) && g !== note, 1000) || {}).apdu, '1002' + covBody(20, 110, AV, 1, 1, 22));
    const ev = await sim.waitFor((e) => e.ev === 'covExpired' && e.device === 110 && e.processId === 20, 2500);
    assert.deepEqual([ev.from, ev.obj], [from, '2:1']);
    assert.ok(Date.now() - note.at >= 1000 - 5, 'expired early');
    const m2 = mark();
    await setPv(110, 40);
    assert.equal(await after(m2, isCov(10, 20), 500), null, 'notified after expiry');
    await setPv(110, 21.5);
  });

  await step('restart: subscriptions forgotten (no notification after a set), I-Am sent, priority array kept', async () => {
    const m = mark(), req = subscribe(21, AV, 1, false, 0);
    assert.equal(await ask(8, req), '20' + hex(req.invokeId, 1) + '05');
    assert.equal((await after(m, isCov(8, 21), 1000) || {}).apdu, '1002' + covBody(21, 108, AV, 1, 0, 32, '820480'));  // 0: no expiry
    await sim.cmd({ cmd: 'subscriptions', device: 108 });
    assert.deepEqual(sim.events.filter((e) => e.ev === 'subscriptions' && e.device === 108).pop().list.map((s) => s.remaining), [null]);
    const m1 = mark(), w = await ask(8, writePv(AV, 1, 55, 8));
    assert.equal(w.slice(0, 2), '20');
    assert.equal((await after(m1, isCov(8, 21), 1000) || {}).apdu, '1002' + covBody(21, 108, AV, 1, 0, 55, '820480'));
    const m2 = mark();
    assert.equal((await sim.cmd({ cmd: 'restart', device: 108 })).ev, 'ok');
    await sim.waitFor((e) => e.ev === 'restarted' && e.device === 108);
    const iam = await after(m2, (g) => g.port === port(8) && g.apdu.startsWith('1000'), 1000);
    assert.equal(iam && iam.apdu, '1000' + 'c4' + oid(DEV, 108) + '2205c4' + '9103' + '2203e7');
    await setPv(108, 33);
    assert.equal(await after(m2, isCov(8, 21), 500), null, 'notified after restart');
    await sim.cmd({ cmd: 'subscriptions', device: 108 });
    assert.deepEqual(sim.events.filter((e) => e.ev === 'subscriptions' && e.device === 108).pop().list, []);
    await sim.cmd({ cmd: 'priorityArray', device: 108, obj: 'ANALOG_VALUE:1' });
    const pa = sim.events.filter((e) => e.ev === 'priorityArray' && e.device === 108).pop();
    assert.deepEqual(pa.slots[7], { type: 4, value: 55 });
    assert.equal((await sim.cmd({ cmd: 'restart', device: 999 })).ev, 'badCommand');
  });

  await step('priority 8 write then NULL at 8: priorityArray shows slot and writer, then neither; both notify', async () => {
    let m = mark(), req = subscribe(22, AV, 1, false, 0);
    assert.equal(await ask(10, req), '20' + hex(req.invokeId, 1) + '05');
    assert.ok(await after(m, isCov(10, 22), 1000), 'no initial notification');
    m = mark();
    req = writePv(AV, 1, 55, 8);
    assert.equal(await ask(10, req), '20' + hex(req.invokeId, 1) + '0f');
    let note = await after(m, isCov(10, 22), 1000);
    assert.equal(note && note.apdu, '1002' + covBody(22, 110, AV, 1, 0, 55));
    await sim.cmd({ cmd: 'priorityArray', device: 110, obj: 'ANALOG_VALUE:1' });
    let pa = sim.events.filter((e) => e.ev === 'priorityArray' && e.device === 110).pop();
    assert.equal(pa.obj, '2:1');
    assert.deepEqual(pa.slots, [...Array(7).fill(null), { type: 4, value: 55 }, ...Array(8).fill(null)]);
    assert.equal(pa.writers.filter((x) => x).length, 1);
    assert.equal(pa.writers[7].from, from);
    assert.ok(Math.abs(pa.writers[7].at - Date.now()) < 2000);
    assert.deepEqual([pa.relinquish, pa.presentValue], [{ type: 'REAL', value: 21.5 }, { type: 4, value: 55 }]);
    m = mark();
    req = writePv(AV, 1, null, 8);
    assert.equal(await ask(10, req), '20' + hex(req.invokeId, 1) + '0f');
    note = await after(m, isCov(10, 22), 1000);
    assert.equal(note && note.apdu, '1002' + covBody(22, 110, AV, 1, 0, 21.5));
    await sim.cmd({ cmd: 'priorityArray', device: 110, obj: 'ANALOG_VALUE:1' });
    pa = sim.events.filter((e) => e.ev === 'priorityArray' && e.device === 110).pop();
    assert.deepEqual([pa.slots, pa.writers], [Array(16).fill(null), Array(16).fill(null)]);
    assert.deepEqual(pa.presentValue, { type: 'REAL', value: 21.5 });
    assert.equal((await sim.cmd({ cmd: 'priorityArray', device: 110, obj: 'ANALOG_VALUE:99' })).ev, 'badCommand');
    assert.equal((await sim.cmd({ cmd: 'priorityArray', device: 110, obj: 'DEVICE:110' })).ev, 'badCommand');
  });

  await step('a silent device sends no notifications', async () => {
    assert.equal((await sim.cmd({ cmd: 'silent', device: 110, on: true })).ev, 'ok');
    const m = mark();
    await setPv(110, 41);
    assert.equal(await after(m, isCov(10, 22), 400), null, 'notified while silent');
    await sim.cmd({ cmd: 'silent', device: 110, on: false });
    await setPv(110, 42);
    assert.equal((await after(m, isCov(10, 22), 1000) || {}).apdu, '1002' + covBody(22, 110, AV, 1, 0, 42));
  });

  await step('forgeCov: a notification in another device\'s name from device 108\'s socket', async () => {
    const m = mark();
    assert.equal((await sim.cmd({ cmd: 'forgeCov', device: 108, as: 4242, to: '127.0.0.1', port: port(0), processId: 77,
      obj: 'ANALOG_VALUE:1', value: { type: 'REAL', value: 99 }, confirmed: false })).ev, 'ok');
    const note = await after(m, isCov(8, 77), 1000);
    assert.equal(note && note.apdu, '1002' + covBody(77, 4242, AV, 1, 0, 99, '820480'));   // device 108's own flags
    const ev = await sim.waitFor((e) => e.ev === 'forgedCov' && e.processId === 77);
    assert.deepEqual([ev.device, ev.as, ev.to, ev.obj, ev.confirmed], [108, 4242, from, '2:1', false]);
    await sim.cmd({ cmd: 'forgeCov', device: 110, to: '127.0.0.1', port: port(0), processId: 78, obj: 'ANALOG_INPUT:5',
      value: { type: 'REAL', value: 1 } });
    const other = await after(m, isCov(10, 78), 1000);
    assert.equal(other && other.apdu, '1002' + covBody(78, 110, O.ANALOG_INPUT, 5, 0, 1));   // "as" defaults to the device
    assert.equal((await sim.cmd({ cmd: 'forgeCov', device: 108, processId: 1, obj: 'ANALOG_VALUE:1' })).ev, 'badCommand');
  });

  // Answers among the datagrams from device 100 + n after a mark, by invoke id (ids wrap round in
  // a long run, so an answer is looked for only after its request went out).
  const answersAfter = (m, n) => {
    const by = new Map();
    for (const g of inbox.slice(m)) if (g.port === port(n) && !'01'.includes(g.apdu[0])) by.set(invokeOf(g.apdu), g);
    return by;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  await step('late answers of every kind (ACKs, Simple-ACK, Error, Reject, Abort) carry their own invoke ids', async () => {
    const id = (req) => hex(req.invokeId, 1);
    const cases = [   // [device, request, expected answer]
      [11, rp(AV, 1, P.PRESENT_VALUE), (r) => '30' + id(r) + '0c' + '0c' + oid(AV, 1) + '1955' + '3e4441ac00003f'],
      [11, rpm([[AV, 1, [P.PRESENT_VALUE]]]), (r) => ack(r, '0c' + oid(AV, 1) + '1e2955' + '4e4441ac00004f1f')],
      [11, writePv(AV, 1, 60, 9), (r) => '20' + id(r) + '0f'],
      [11, confirmed(15, '0c' + oid(AV, 1) + '191c' + '3e' + charString('x') + '3f'),                // description: not writable
        (r) => '50' + id(r) + '0f' + '9102' + '9128'],                                            // property / write-access-denied
      [11, rpm([[AV, 1, [P.PRESENT_VALUE, P.OBJECT_NAME, P.STATUS_FLAGS]]]), (r) => '71' + id(r) + '01'],   // over abortRequestsOver
      [11, confirmed(5, ctx(0, 30) + '1c' + oid(AV, 1) + ctx(3, 60)), (r) => '60' + id(r) + '05'],    // missing-required-parameter
      [2, rpm([[AV, 1, [P.PRESENT_VALUE]]]), (r) => '60' + id(r) + '09'],                             // unrecognized-service
    ];
    for (const device of [102, 111]) assert.equal((await sim.cmd({ cmd: 'setDelay', device, ms: 300 })).ev, 'ok');
    const m = mark(), t0 = Date.now();
    for (const [n, req] of cases) send(n, req.apdu);          // all out before the first answer
    await sleep(150);
    // Meanwhile the delay goes: requests from now on are answered at once, the held ones still late.
    assert.equal((await sim.cmd({ cmd: 'setDelay', device: 111, ms: 0 })).ev, 'ok');
    const prompt = rp(AV, 1, P.OBJECT_NAME);
    send(11, prompt.apdu);
    await sleep(600);
    const got = answersAfter(m, 11), rejected = answersAfter(m, 2);
    for (const [n, req, want] of cases) {
      const g = (n === 11 ? got : rejected).get(req.invokeId);
      assert.ok(g, `no answer to ${req.apdu.slice(6, 8)} (invoke id ${req.invokeId})`);
      assert.equal(g.apdu, want(req));
      assert.ok(g.at - t0 >= 300 - 5, `${g.apdu} answered after ${g.at - t0} ms`);
    }
    const quick = got.get(prompt.invokeId);
    assert.ok(quick && quick.at < got.get(cases[0][1].invokeId).at, 'the prompt answer came after the held ones');
    assert.equal(got.size, cases.filter(([n]) => n === 11).length + 1, 'one answer per request');
    await sim.cmd({ cmd: 'setDelay', ms: 0 });
  });

  await step('lossPercent with a seed: each request lost, its answer lost or answered; the same seed, the same losses', async () => {
    assert.equal(config.devices[11].seed, 7);
    assert.equal((await sim.waitFor((e) => e.ev === 'listening' && e.device === 112)).seed, 7);
    // 40 reads; lost requests and lost answers are told apart by the `lost` events.
    const round = async () => {
      const m = mark(), e0 = sim.events.length;
      const reqs = Array.from({ length: 40 }, () => rp(AV, 1, P.PRESENT_VALUE));
      for (const r of reqs) send(12, r.apdu);
      await sleep(500);
      const got = answersAfter(m, 12), lost = sim.events.slice(e0).filter((e) => e.ev === 'lost' && e.device === 112);
      const fate = reqs.map((r) => {
        const l = lost.find((e) => e.invokeId === r.invokeId);
        assert.ok(!(l && got.has(r.invokeId)), `invoke id ${r.invokeId} both lost and answered`);
        if (l) assert.equal(l.service, 'readProperty');
        return l ? l.dir : got.has(r.invokeId) ? 'answered' : 'vanished';
      });
      assert.ok(!fate.includes('vanished'), fate.join());
      return fate;
    };
    const first = await round();
    const count = (f, what) => f.filter((x) => x === what).length;
    // 50 % each way: about 20 requests lost, about 10 answers; any sound generator stays within these.
    assert.ok(count(first, 'request') >= 8 && count(first, 'request') <= 32, first.join());
    assert.ok(count(first, 'answer') >= 2 && count(first, 'answer') <= 20, first.join());
    assert.ok(count(first, 'answered') >= 2, first.join());
    assert.equal((await sim.cmd({ cmd: 'loss', device: 112, seed: 7 })).ev, 'ok');
    assert.deepEqual(await round(), first, 'the same seed gave other losses');
  });

  await step('loss both ways apart: a lost request is not acted on, an answer lost after the write is; the command', async () => {
    const cases = [   // [loss command fields, write applied, answered]
      [{ requests: 100, answers: 0 }, false, false],
      [{ requests: 0, answers: 100 }, true, false],
      [{ percent: 0 }, true, true],
    ];
    let v = 70;
    for (const [fields, applied, answered] of cases) {
      assert.equal((await sim.cmd({ cmd: 'loss', device: 112, ...fields })).ev, 'ok');
      const m = mark(), e0 = sim.events.length, req = writePv(AV, 1, ++v, 10);
      send(12, req.apdu);
      await sleep(300);
      const changed = sim.events.slice(e0).some((e) => e.ev === 'changed' && e.device === 112 && e.value.value === v);
      assert.equal(changed, applied, JSON.stringify(fields));
      assert.equal(answersAfter(m, 12).has(req.invokeId), answered, JSON.stringify(fields));
      if (!answered) {
        const l = sim.events.slice(e0).find((e) => e.ev === 'lost' && e.invokeId === req.invokeId);
        assert.deepEqual(l && [l.dir, l.service], [applied ? 'answer' : 'request', 'writeProperty']);
      }
    }
    for (const bad of [{ percent: 150 }, { requests: -1 }, {}, { seed: 1.5 }]) {
      assert.equal((await sim.cmd({ cmd: 'loss', device: 112, ...bad })).ev, 'badCommand', JSON.stringify(bad));
    }
    assert.equal((await sim.cmd({ cmd: 'loss', device: 999, percent: 1 })).ev, 'badCommand');
  });

  await step('the simulator reported no error on the way', async () => {
    assert.deepEqual(sim.events.filter((e) => e.ev === 'error'), []);
  });
}

const hardStop = setTimeout(() => { console.log('FAIL overall time limit'); finish(1); }, 60000);
function finish(code) {
  clearTimeout(hardStop);
  if (sim.child.exitCode === null) try { process.kill(sim.child.pid, 'SIGKILL'); } catch (_) {}
  sock.close();
  fs.rmSync(path.dirname(cfgPath), { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(code || (failed ? 1 : 0));
}
main().then(() => finish(0), (e) => { console.log('FAIL', e.stack); finish(1); });
