// tallyvet-report's JUnit output, read back the way CI systems read it: by a JUnit parser from
// the npm registry (test-results-parser), after a well-formedness check of the XML
// (fast-xml-parser's validator). The documents are the golden outputs of ../testdata, which the
// C++ suite holds equal to what `tallyvet-report junit` prints for the golden reports; each is
// compared here with the report it was made from.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { XMLValidator } = require('fast-xml-parser');
const { parse } = require('test-results-parser');

const testdata = path.join(__dirname, '..', 'testdata');

for (const name of ['rest-passed', 'rest-failed', 'mcp-passed']) {
  test(`${name}: the JUnit document loads and says what the report says`, () => {
    const xmlPath = path.join(testdata, `${name}.junit.xml`);
    const report = JSON.parse(fs.readFileSync(path.join(testdata, `${name}.json`), 'utf8')).report;
    assert.equal(XMLValidator.validate(fs.readFileSync(xmlPath, 'utf8')), true);

    const result = parse({ type: 'junit', files: [xmlPath] });
    const lines = report.checks;
    const count = (r) => lines.filter((l) => l.result === r).length;
    // The parser counts skipped cases apart from the total.
    assert.equal(result.total, lines.length - count('skipped'));
    assert.equal(result.failed, count('failed'));
    assert.equal(result.skipped, count('skipped'));
    assert.equal(result.passed, count('passed'));
    assert.equal(result.status, count('failed') === 0 ? 'PASS' : 'FAIL');

    assert.equal(result.suites.length, 1);
    const suite = result.suites[0];
    assert.equal(suite.name, `${report.kit} against ${report.target} over ${report.transport}`);
    assert.equal(suite.metadata.run_id, report.run_id);
    assert.equal(String(suite.metadata.contract_version), report.contract_version);

    assert.deepEqual(suite.cases.map((c) => c.name), lines.map((l) => l.name));
    const status = { passed: 'PASS', failed: 'FAIL', skipped: 'SKIP' };
    suite.cases.forEach((c, i) => {
      const line = lines[i];
      assert.equal(c.status, status[line.result], line.name);
      assert.equal(c.duration, line.latency_ms ?? 0, line.name);
      if (line.result === 'failed') assert.equal(c.failure, line.detail, line.name);
    });
  });
}
