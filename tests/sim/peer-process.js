// What the test peer programs (bip6-device.js, sc-hub.js, sc-device.js) share as processes: the
// one JSON configuration argument (JSON text or a file path), one JSON event per line on stdout,
// and a bounded life: SIGTERM, SIGINT or the end of a piped stdin stop it, and `maxRunSeconds`
// (default 600) ends a forgotten one.
'use strict';
const fs = require('fs');

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function readConfig(usage) {
  const arg = process.argv[2];
  if (!arg) { process.stderr.write(`usage: ${usage}\n`); process.exit(2); }
  try {
    return JSON.parse(arg.trimStart().startsWith('{') ? arg : fs.readFileSync(arg, 'utf8'));
  } catch (e) {
    emit({ ev: 'error', message: `config: ${e.message}` });
    process.exit(2);
  }
}

// stop(done) is called once; it calls done() when it has closed what it holds (or after 2 s).
function lifecycle(cfg, stop) {
  let stopping = false;
  const end = (code) => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(code), 2000).unref();
    try { stop(() => process.exit(code)); } catch (e) { emit({ ev: 'error', message: e.message }); process.exit(1); }
  };
  process.on('SIGTERM', () => end(0));
  process.on('SIGINT', () => end(0));
  // Only a pipe counts: a test that gives no stdin (/dev/null) must not stop the peer at once.
  let piped = false;
  try { const st = fs.fstatSync(0); piped = st.isFIFO() || st.isSocket(); } catch (_) { /* no stdin */ }
  if (piped) { process.stdin.on('end', () => end(0)); process.stdin.on('error', () => end(0)); process.stdin.resume(); }
  setTimeout(() => { emit({ ev: 'timeout', maxRunSeconds: cfg.maxRunSeconds ?? 600 }); end(0); },
    (cfg.maxRunSeconds ?? 600) * 1000).unref();
  process.on('uncaughtException', (e) => { emit({ ev: 'error', message: e.stack || String(e) }); end(1); });
  return end;
}

module.exports = { emit, readConfig, lifecycle };
