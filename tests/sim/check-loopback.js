#!/usr/bin/env node
// Self-check of bacsim.js over loopback only (127.0.0.1), no namespaces, no root: the simulator runs
// as a child with devices on 127.0.0.1 ports, and this script sends hand-encoded requests from a
// plain UDP socket and judges the answers byte by byte. Covers ReadPropertyMultiple, maxApdu,
// abortRequestsOver, answerDelayMs / setDelay, silent devices and fault rules for readPropertyMultiple.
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
const P = E.PropertyIdentifier;

// Ports from the pid, so two runs side by side do not meet.
const BASE = 42000 + (process.pid % 1000) * 8;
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
function send(n, apduHex) {
  const npdu = Buffer.from('0104' + apduHex, 'hex');  // expecting reply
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
  const got = await waitReply((g) => g.port === port(n) && g.apdu[0] !== '1' && invokeOf(g.apdu) === req.invokeId, ms);
  return got && got.apdu;
}
const ack = (req, body) => '30' + hex(req.invokeId, 1) + '0e' + body;   // ComplexACK to ReadPropertyMultiple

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
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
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
