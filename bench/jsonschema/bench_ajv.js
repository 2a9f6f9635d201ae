// Times ajv (draft 2020-12, formats from ajv-formats) on the benchmark's schemas and instances.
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

function timePerOp(op, minSeconds = 0.5) {
  for (let i = 0; i < 100; i++) sink += op();
  let batch = 16;
  for (;;) {
    const start = cpuNs();
    for (let i = 0; i < batch; i++) sink += op();
    const ns = cpuNs() - start;
    if (ns >= minSeconds * 1e9) return ns / batch;
    batch *= 2;
  }
}

let status = 0;
for (const c of cases.cases) {
  const validate = ajv.getSchema(c.schema);
  const instance = read(c.instance);
  if (validate(instance) !== c.valid) {
    console.error(`case ${c.name}: ajv disagrees (expected valid=${c.valid})`);
    status = 1;
  }
  const ns = timePerOp(() => (validate(instance) ? 1 : 0));
  console.log(`RESULT ajv ${c.name} ${ns.toFixed(1)}`);
}
process.exitCode = status;
