// Times ajv (draft 2020-12, formats from ajv-formats) on the benchmark's schemas and instances,
// and its compile of all the set's documents.
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const dir = process.argv[2] || path.join(__dirname, 'data');
const read = (f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
const cases = read('cases.json');
const ajv = new Ajv2020({ strict: false });
addFormats(ajv);
for (const name of cases.schemas) ajv.addSchema(read(name));

let sink = 0;
// CPU time of the process (user + system), as the other implementations measure it.
const cpuNs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
};

// Finds a batch that takes at least 20 ms of CPU time, then times it `reps` times and keeps the
// fastest, as the other implementations do.
function timePerOp(op, reps) {
  for (let i = 0; i < 100; i++) sink += op();
  let batch = 16;
  const run = () => {
    const start = cpuNs();
    for (let i = 0; i < batch; i++) sink += op();
    return cpuNs() - start;
  };
  while (run() < 2e7) batch *= 2;
  let best = Infinity;
  for (let r = 0; r < reps; r++) best = Math.min(best, run());
  return best / batch;
}

// A shared machine can run at half speed for seconds at a time, so the rounds of each case are
// spread over the run: several passes over all the cases, a few rounds each, the fastest kept.
// Each pass times a case as a caller that validates it again and again would run it: warmed up
// and calibrated afresh, then timed.
const PASSES = 5;
const ROUNDS_PER_PASS = 5;

let status = 0;
const timed = [];
for (const c of cases.cases) {
  const validate = ajv.getSchema(c.schema);
  const instance = read(c.instance);
  if (validate(instance) !== c.valid) {
    console.error(`case ${c.name}: ajv disagrees (expected valid=${c.valid})`);
    status = 1;
  }
  timed.push({ name: c.name, op: () => (validate(instance) ? 1 : 0), best: Infinity });
}
for (let pass = 0; pass < PASSES; pass++) {
  for (const t of timed) t.best = Math.min(t.best, timePerOp(t.op, ROUNDS_PER_PASS));
}
for (const t of timed) console.log(`RESULT ajv ${t.name} ${t.best.toFixed(1)}`);

// The compile of all the set's documents: a fresh instance (with the formats, and the meta-schema
// validator that checks added schemas already built, as a service has them before its first
// schema), then every document added and compiled. The fastest of 30 rounds, as the validator's
// own benchmark does.
const docs = cases.schemas.map(read);
let best = Infinity;
for (let r = 0; r < 30; r++) {
  const fresh = new Ajv2020({ strict: false });
  addFormats(fresh);
  fresh.getSchema('https://json-schema.org/draft/2020-12/schema');
  const start = cpuNs();
  for (const d of docs) fresh.addSchema(d);
  for (const d of docs) sink += fresh.getSchema(d.$id) ? 1 : 0;
  best = Math.min(best, cpuNs() - start);
}
console.log(`COMPILE ajv ${best.toFixed(1)}`);
process.exitCode = status;
