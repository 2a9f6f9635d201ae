// Reads the lines the benchmark runs printed for one set and prints the times per validation, the
// ratios (geometric mean and worst single instance), the compile of the set's documents and,
// when measured, the throughput per thread. An implementation may have run several rounds (one
// file each): every figure is its best over the rounds, the one least disturbed by other work.
'use strict';
const fs = require('fs');

const results = {};
const compile = {};
const threads = [];
const info = {};
const rounds = {};
const least = (a, b) => (a === undefined ? b : Math.min(a, b));
for (const file of process.argv.slice(2)) {
  const seen = new Set();
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    let m = line.match(/^RESULT (\S+) (\S+) ([\d.]+)$/);
    if (m) {
      const times = (results[m[1]] ??= {});
      times[m[2]] = least(times[m[2]], Number(m[3]));
      seen.add(m[1]);
    }
    m = line.match(/^COMPILE (\S+) ([\d.]+)$/);
    if (m) compile[m[1]] = least(compile[m[1]], Number(m[2]));
    m = line.match(/^THREADS (\d+) ([\d.]+) ([\d.]+)$/);
    if (m) {
      const n = Number(m[1]);
      let t = threads.find((x) => x.n === n);
      if (!t) threads.push((t = { n, rate: 0, cpu: Infinity }));
      t.rate = Math.max(t.rate, Number(m[2]));
      t.cpu = Math.min(t.cpu, Number(m[3]));
    }
    m = line.match(/^INFO (.+) (\S+)$/);
    if (m) info[m[1]] = m[2];
  }
  for (const impl of seen) rounds[impl] = (rounds[impl] ?? 0) + 1;
}
const us = (ns) => (ns / 1000).toFixed(3).padStart(10) + ' us';
const ms = (ns) => (ns / 1e6).toFixed(2) + ' ms';
const geomean = (xs) => Math.exp(xs.reduce((a, x) => a + Math.log(x), 0) / xs.length);
const ours = results['tallyvet'] || {};
const cases = Object.keys(ours);
const impls = ['tallyvet', 'tallyvet-tree', 'ajv', 'python-jsonschema'].filter((i) => results[i]);

const roundText = impls.map((i) => `${i} ${rounds[i]}`).join(', ');
console.log(`\nTime per validation (pre-parsed instance; fastest over the rounds: ${roundText}):`);
console.log('case'.padEnd(44) + impls.map((i) => i.padStart(20)).join(''));
for (const c of cases) {
  console.log(c.padEnd(44) + impls.map((i) => (results[i][c] ? us(results[i][c]) : 'n/a').padStart(20)).join(''));
}

// Time ratios tallyvet/baseline per case, their geometric mean and the worst (largest) one.
function ratio(name, baseline, target) {
  if (!results[baseline]) {
    console.log(`${name}: skipped (no ${baseline} results)`);
    return;
  }
  const rs = cases.filter((c) => results[baseline][c]).map((c) => [c, ours[c] / results[baseline][c]]);
  for (const [c, r] of rs) console.log(`  ${c}: tallyvet/${baseline} time ratio ${r.toFixed(3)}`);
  const g = geomean(rs.map(([, r]) => r));
  const [wc, w] = rs.reduce((a, b) => (b[1] > a[1] ? b : a));
  console.log(`${name}: geometric mean time ratio tallyvet/${baseline} = ${g.toFixed(3)} ` +
              `(${(1 / g).toFixed(1)}x faster); worst single instance ${w.toFixed(3)} ` +
              `(${(1 / w).toFixed(1)}x faster, ${wc}); target ${target.text}: ` +
              `${target.met(g, w) ? 'met' : 'NOT met'}`);
}

console.log('');
ratio('vs ajv', 'ajv', { text: 'geometric mean <= 1.0, no instance above 1.5', met: (g, w) => g <= 1.0 && w <= 1.5 });
ratio('vs Python jsonschema', 'python-jsonschema', { text: '>= 20x faster', met: (g) => 1 / g >= 20 });

if (compile.tallyvet) {
  const docs = info.documents ? `${info.documents} documents` : 'the documents';
  let line = `Compile of ${docs} (fresh compiler, all added and compiled): tallyvet ${ms(compile.tallyvet)}`;
  if (compile.ajv) {
    line += `, ajv ${ms(compile.ajv)}; time ratio tallyvet/ajv ${(compile.tallyvet / compile.ajv).toFixed(3)}`;
  }
  console.log(line);
}

if (threads.length) {
  const one = threads.find((t) => t.n === 1);
  console.log(`\nThe set validated from several threads at once (compiled schemas shared; ${info.cores} cores):`);
  console.log('threads'.padEnd(10) + 'validations/s per thread'.padStart(26) + 'relative to 1'.padStart(16) +
              'CPU ns per validation'.padStart(24) + 'relative to 1'.padStart(16));
  for (const t of threads) {
    console.log(String(t.n).padEnd(10) + t.rate.toFixed(0).padStart(26) + (t.rate / one.rate).toFixed(3).padStart(16) +
                t.cpu.toFixed(1).padStart(24) + (one.cpu / t.cpu).toFixed(3).padStart(16));
  }
  const two = threads.find((t) => t.n === 2);
  if (two) {
    const r = two.rate / one.rate;
    console.log(`Throughput per thread at 2 threads: ${r.toFixed(3)} of one thread's (wall clock); ` +
                `target >= 0.8: ${r >= 0.8 ? 'met' : 'NOT met'}. Per CPU second: ${(one.cpu / two.cpu).toFixed(3)}.`);
  }
}

const guard = results['checklimits']?.transaction_list_bytes;
const parse = results['nlohmann-parse']?.transaction_list_bytes;
if (guard && parse) {
  const x = parse / guard;
  console.log(`CheckLimits ${us(guard).trim()} vs full DOM parse ${us(parse).trim()} of the same bytes: ` +
              `${x.toFixed(1)}x faster; target >= 5x: ${x >= 5 ? 'met' : 'NOT met'}`);
}
