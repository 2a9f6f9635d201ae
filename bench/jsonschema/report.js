// Reads RESULT lines from the benchmark runs and prints times per validation and the ratios.
'use strict';
const fs = require('fs');

const results = {};
for (const file of process.argv.slice(2)) {
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/^RESULT (\S+) (\S+) ([\d.]+)$/);
    if (m) (results[m[1]] ??= {})[m[2]] = Number(m[3]);
  }
}
const us = (ns) => (ns / 1000).toFixed(2).padStart(10) + ' us';
const geomean = (xs) => Math.exp(xs.reduce((a, x) => a + Math.log(x), 0) / xs.length);
const ours = results['tallyvet'] || {};
const cases = Object.keys(ours);
const impls = ['tallyvet', 'tallyvet-tree', 'ajv', 'python-jsonschema'].filter((i) => results[i]);

console.log('\nTime per validation (pre-parsed instance):');
console.log('case'.padEnd(30) + impls.map((i) => i.padStart(20)).join(''));
for (const c of cases) {
  console.log(c.padEnd(30) + impls.map((i) => (results[i][c] ? us(results[i][c]) : 'n/a').padStart(20)).join(''));
}

function ratio(name, baseline, target, better) {
  if (!results[baseline]) {
    console.log(`${name}: skipped (no ${baseline} results)`);
    return;
  }
  const rs = cases.filter((c) => results[baseline][c]).map((c) => ours[c] / results[baseline][c]);
  for (const c of cases) {
    if (results[baseline][c]) console.log(`  ${c}: tallyvet/${baseline} time ratio ${(ours[c] / results[baseline][c]).toFixed(3)}`);
  }
  const g = geomean(rs);
  const met = better(g) ? 'met' : 'NOT met';
  console.log(`${name}: geometric mean time ratio tallyvet/${baseline} = ${g.toFixed(3)} ` +
              `(${(1 / g).toFixed(1)}x faster); target ${target}: ${met}`);
}

console.log('');
ratio('vs ajv', 'ajv', 'ratio <= 1.0', (g) => g <= 1.0);
ratio('vs Python jsonschema', 'python-jsonschema', '>= 20x faster', (g) => 1 / g >= 20);

const guard = results['checklimits']?.transaction_list_bytes;
const parse = results['nlohmann-parse']?.transaction_list_bytes;
if (guard && parse) {
  const x = parse / guard;
  console.log(`CheckLimits ${us(guard).trim()} vs full DOM parse ${us(parse).trim()} of the same bytes: ` +
              `${x.toFixed(1)}x faster; target >= 5x: ${x >= 5 ? 'met' : 'NOT met'}`);
}
