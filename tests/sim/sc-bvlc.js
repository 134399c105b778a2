// BACnet/SC BVLC messages (ASHRAE 135 Annex AB.2) for the test peers: encode and decode the
// header (function, control, message ID, VMACs, header options) and the payloads the peers use.
// Multi-octet fields are big-endian; a message ID is kept as its two octets.
'use strict';
const crypto = require('crypto');

const F = {
  RESULT: 0x00, ENCAPSULATED_NPDU: 0x01, ADDRESS_RESOLUTION: 0x02, ADDRESS_RESOLUTION_ACK: 0x03,
  ADVERTISEMENT: 0x04, ADVERTISEMENT_SOLICITATION: 0x05, CONNECT_REQUEST: 0x06, CONNECT_ACCEPT: 0x07,
  DISCONNECT_REQUEST: 0x08, DISCONNECT_ACK: 0x09, HEARTBEAT_REQUEST: 0x0a, HEARTBEAT_ACK: 0x0b,
  PROPRIETARY_MESSAGE: 0x0c,
};
const NAMES = Object.fromEntries(Object.entries(F).map(([k, v]) => [v, k.toLowerCase().replace(/_(.)/g, (_, c) => c.toUpperCase())]));
// Functions that are answers: never answered themselves (AB.2.2).
const RESPONSES = new Set([F.RESULT, F.ADDRESS_RESOLUTION_ACK, F.CONNECT_ACCEPT, F.DISCONNECT_ACK, F.HEARTBEAT_ACK]);
const CONTROL = { ORIG: 0x08, DEST: 0x04, DEST_OPTIONS: 0x02, DATA_OPTIONS: 0x01 };
const OPTION = { MORE: 0x80, MUST_UNDERSTAND: 0x40, HAS_DATA: 0x20, TYPE: 0x1f };
const ERROR_CLASS_COMMUNICATION = 7;
const ERR = {             // error codes of class communication (clause 18, AB.3)
  OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED: 45, BVLC_FUNCTION_UNKNOWN: 143, BVLC_PROPRIETARY_FUNCTION_UNKNOWN: 144,
  HEADER_ENCODING_ERROR: 145, HEADER_NOT_UNDERSTOOD: 146, MESSAGE_INCOMPLETE: 147, NOT_A_BACNET_SC_HUB: 148,
  PAYLOAD_EXPECTED: 149, UNEXPECTED_DATA: 150, NODE_DUPLICATE_VMAC: 151, PARAMETER_OUT_OF_RANGE: 80,
};
const BROADCAST = Buffer.alloc(6, 0xff);
const SUBPROTOCOL_HUB = 'hub.bsc.bacnet.org';
const SUBPROTOCOL_DIRECT = 'dc.bsc.bacnet.org';

const u16 = (n) => Buffer.from([(n >> 8) & 255, n & 255]);
const idBytes = (id) => (Buffer.isBuffer(id) ? id : u16(id));

// {fn, id, orig?, dest?, destOptions?, dataOptions?, payload?}: options as their raw octets.
function encode(m) {
  let control = 0;
  const parts = [null, idBytes(m.id ?? 0)];
  if (m.orig) { control |= CONTROL.ORIG; parts.push(m.orig); }
  if (m.dest) { control |= CONTROL.DEST; parts.push(m.dest); }
  if (m.destOptions?.length) { control |= CONTROL.DEST_OPTIONS; parts.push(m.destOptions); }
  if (m.dataOptions?.length) { control |= CONTROL.DATA_OPTIONS; parts.push(m.dataOptions); }
  if (m.payload) parts.push(m.payload);
  parts[0] = Buffer.from([m.fn, control]);
  return Buffer.concat(parts);
}

// Reads one option list; returns [raw octets, [{type, mustUnderstand, data}], end] or throws an error code.
function readOptions(buf, at) {
  const start = at, list = [];
  for (;;) {
    if (at >= buf.length) throw ERR.MESSAGE_INCOMPLETE;
    const marker = buf[at++];
    let data = null;
    if (marker & OPTION.HAS_DATA) {
      if (at + 2 > buf.length) throw ERR.MESSAGE_INCOMPLETE;
      const n = buf.readUInt16BE(at);
      at += 2;
      if (at + n > buf.length) throw ERR.MESSAGE_INCOMPLETE;
      data = buf.subarray(at, at + n);
      at += n;
    }
    list.push({ marker, type: marker & OPTION.TYPE, mustUnderstand: (marker & OPTION.MUST_UNDERSTAND) !== 0, data });
    if (!(marker & OPTION.MORE)) return [buf.subarray(start, at), list, at];
  }
}

// -> {fn, control, id (2 octets), orig, dest, destOptions, destOptionList, dataOptions, payload}
//    or {error: code, fn, id, ...} when the header cannot be read (fn and id when known).
function decode(buf) {
  if (buf.length < 4) return { error: ERR.MESSAGE_INCOMPLETE, short: true };
  const m = { fn: buf[0], control: buf[1], id: Buffer.from(buf.subarray(2, 4)), orig: null, dest: null,
    destOptions: null, destOptionList: [], dataOptions: null, payload: null };
  try {
    if (m.control & 0xf0) throw ERR.PARAMETER_OUT_OF_RANGE;
    let at = 4;
    for (const [bit, field] of [[CONTROL.ORIG, 'orig'], [CONTROL.DEST, 'dest']]) {
      if (!(m.control & bit)) continue;
      if (at + 6 > buf.length) throw ERR.MESSAGE_INCOMPLETE;
      m[field] = Buffer.from(buf.subarray(at, at + 6));
      at += 6;
    }
    if (m.control & CONTROL.DEST_OPTIONS) [m.destOptions, m.destOptionList, at] = readOptions(buf, at);
    if (m.control & CONTROL.DATA_OPTIONS) [m.dataOptions, , at] = readOptions(buf, at);
    m.payload = Buffer.from(buf.subarray(at));
  } catch (code) {
    if (typeof code !== 'number') throw code;
    m.error = code;
  }
  return m;
}

function connectPayload(vmac, uuid, maxBvlc, maxNpdu, swapped = false) {
  const sizes = Buffer.alloc(4);
  if (swapped) { sizes.writeUInt16LE(maxBvlc, 0); sizes.writeUInt16LE(maxNpdu, 2); }
  else { sizes.writeUInt16BE(maxBvlc, 0); sizes.writeUInt16BE(maxNpdu, 2); }
  return Buffer.concat([vmac, uuid, sizes]);
}
function readConnect(payload) {
  if (payload.length !== 26) return null;
  return { vmac: payload.subarray(0, 6), uuid: payload.subarray(6, 22),
    maxBvlc: payload.readUInt16BE(22), maxNpdu: payload.readUInt16BE(24) };
}

// BVLC-Result: ACK, or NAK with error header marker, class, code, details (swapped: little-endian).
function resultPayload(forFn, nak, opts = {}) {
  if (!nak) return Buffer.from([forFn, 0]);
  const cc = Buffer.alloc(4), cls = opts.errorClass ?? ERROR_CLASS_COMMUNICATION;
  if (opts.swapped) { cc.writeUInt16LE(cls, 0); cc.writeUInt16LE(opts.code, 2); }
  else { cc.writeUInt16BE(cls, 0); cc.writeUInt16BE(opts.code, 2); }
  return Buffer.concat([Buffer.from([forFn, 1, opts.marker ?? 0]), cc, Buffer.from(opts.details || '', 'utf8')]);
}
function readResult(payload) {
  if (payload.length < 2) return null;
  const r = { forFn: payload[0], nak: payload[1] === 1 };
  if (r.nak && payload.length >= 7) {
    r.marker = payload[2];
    r.errorClass = payload.readUInt16BE(3);
    r.code = payload.readUInt16BE(5);
    if (r.errorClass > 7 && payload.readUInt16LE(3) <= 7) {   // a peer that writes them little-endian
      r.errorClass = payload.readUInt16LE(3);
      r.code = payload.readUInt16LE(5);
      r.swapped = true;
    }
    r.details = payload.subarray(7).toString('utf8');
  }
  return r;
}

// Random-48 VMAC (H.7.3): octet 0 has 0x2 in its low nibble.
function randomVmac() {
  const v = crypto.randomBytes(6);
  v[0] = (v[0] & 0xf0) | 0x02;
  return v;
}
const randomUuid = () => Buffer.from(crypto.randomUUID().replace(/-/g, ''), 'hex');
function vmacOf(hex, what = 'vmac') {
  if (hex === undefined || hex === null || hex === '') return null;
  const b = Buffer.from(String(hex).replace(/[:\-\s]/g, ''), 'hex');
  if (b.length !== 6) throw new Error(`${what}: 6 octets in hex`);
  return b;
}
function uuidOf(s) {
  if (s === undefined || s === null || s === '') return null;
  const b = Buffer.from(String(s).replace(/-/g, ''), 'hex');
  if (b.length !== 16) throw new Error('uuid: 16 octets in hex (dashes allowed)');
  return b;
}
const uuidText = (b) => b.toString('hex').replace(/^(.{8})(.{4})(.{4})(.{4})/, '$1-$2-$3-$4-');

// Certificates of a PEM file (a bundle may hold several).
function pemCertificates(text) {
  return (String(text).match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) || [])
    .map((p) => new crypto.X509Certificate(p));
}
// AB.7.4: the peer's operational certificate must be signed directly by one of the configured issuers.
const directlyIssued = (cert, issuers) => !!cert && issuers.some((ca) => cert.checkIssued(ca) && cert.verify(ca.publicKey));
const commonName = (cert) => (cert?.subject || '').split('\n').map((l) => l.match(/^CN=(.*)$/)).find(Boolean)?.[1] ?? null;

module.exports = { F, NAMES, RESPONSES, CONTROL, OPTION, ERR, ERROR_CLASS_COMMUNICATION, BROADCAST,
  SUBPROTOCOL_HUB, SUBPROTOCOL_DIRECT, encode, decode, connectPayload, readConnect, resultPayload, readResult,
  randomVmac, randomUuid, vmacOf, uuidOf, uuidText, pemCertificates, directlyIssued, commonName, u16 };
