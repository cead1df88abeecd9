// The reference engine's figures over the same lists and corpus: list parse
// time, heap after parsing, and per-request time (cold first pass, warm
// second pass). Usage: node --expose-gc reference.mjs <lists dir> <corpus.tsv> <npm dir> [verdicts]
// The optional verdicts file gets one line per request (1: blocked).
import fs from 'fs';
import { createRequire } from 'module';

const [listsDir, corpusPath, npmDir, verdictsPath] = process.argv.slice(2);
const require = createRequire(npmDir + '/package.json');
const { FiltersEngine, Request } = require('@ghostery/adblocker');

const text = ['easylist.txt', 'easyprivacy.txt']
  .map((name) => fs.readFileSync(listsDir + '/' + name, 'utf8'))
  .join('\n');
const corpus = fs.readFileSync(corpusPath, 'utf8').split('\n').filter((l) => l).map((l) => {
  const [url, sourceUrl, kind] = l.split('\t');
  const type = kind === 'document' ? 'other' : kind;
  return { url, sourceUrl, type };
});

global.gc?.();
const memory = () => { const m = process.memoryUsage(); return m.heapUsed + m.external; };
const heapBefore = memory();
const t0 = process.hrtime.bigint();
const engine = FiltersEngine.parse(text, { loadCosmeticFilters: false, loadNetworkFilters: true });
const parseMs = Number(process.hrtime.bigint() - t0) / 1e6;
global.gc?.();
const heapMb = (memory() - heapBefore) / (1024 * 1024);

function pass() {
  const times = new Float64Array(corpus.length);
  let blocked = 0;
  const verdicts = new Uint8Array(corpus.length);
  for (let i = 0; i < corpus.length; ++i) {
    const start = process.hrtime.bigint();
    const request = Request.fromRawDetails(corpus[i]);
    const result = engine.match(request);
    times[i] = Number(process.hrtime.bigint() - start) / 1000;
    if (result.match && !result.exception) { ++blocked; verdicts[i] = 1; }
  }
  if (verdictsPath) fs.writeFileSync(verdictsPath, Array.from(verdicts).join('\n') + '\n');
  times.sort();
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { median_us: at(0.5), p99_us: at(0.99), p999_us: at(0.999), blocked_fraction: blocked / corpus.length };
}

const cold = pass();
const warm = pass();
console.log(JSON.stringify({ parse_ms: parseMs, heap_mb: heapMb, requests: corpus.length, cold, warm }));
