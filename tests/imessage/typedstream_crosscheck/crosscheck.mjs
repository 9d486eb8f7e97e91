// Cross-check of the test writer's typedstream archives against an
// independent decoder (node-typedstream from the npm registry), so that the
// writer and the application's own reader cannot share one misreading of the
// format.
//
// Usage: node crosscheck.mjs <path of keelhaven_typedstream_samples>
// Exits 77 (skipped) when `npm ci` has not been run in this folder.
//
// The decoder reads a four-byte integer with a two-byte read (stream.ts,
// TAG_INTEGER_4), so archives with lengths above 65,535 are beyond it; those
// samples are reported as skipped. The application's reader covers them in
// its own tests.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let Unarchiver;
try {
  ({ Unarchiver } = require('node-typedstream'));
} catch {
  console.log('node-typedstream is not installed here (run npm ci): skipped');
  process.exit(77);
}

const samplesExe = process.argv[2];
if (!samplesExe) {
  console.error('usage: node crosscheck.mjs <keelhaven_typedstream_samples>');
  process.exit(2);
}
const lines = execFileSync(samplesExe, { encoding: 'utf8', maxBuffer: 64 << 20 }).trim().split('\n');

// The attribute value as the decoder presents it, in the samples' own terms.
function expectedValue(value) {
  if ('number' in value) return value.number;
  if ('string' in value) return value.string;
  return undefined;  // URLs and data: checked by key only
}

let passed = 0;
let skipped = 0;
let failed = 0;
for (const line of lines) {
  const sample = JSON.parse(line);
  const archive = Buffer.from(sample.archive, 'hex');
  if (sample.text.length > 0 && Buffer.byteLength(sample.text) > 65535) {
    console.log(`skipped: ${sample.name} (four-byte lengths)`);
    skipped += 1;
    continue;
  }
  try {
    const roots = Unarchiver.open(archive).decodeAll();
    assert.equal(roots.length, 1, 'one root value');
    const root = roots[0].value;
    assert.equal(root.constructor.name,
        sample.mutable ? 'NSMutableAttributedString' : 'NSAttributedString');
    assert.equal(root.string, sample.text);
    assert.equal(root.runs.length, sample.runs.length, 'number of runs');
    let location = 0;
    sample.runs.forEach((run, i) => {
      const decoded = root.runs[i];
      assert.deepEqual(decoded.range, [location, run.length], `range of run ${i}`);
      location += run.length;
      assert.deepEqual(Object.keys(decoded.attributes).sort(), Object.keys(run.attributes).sort(),
          `attribute names of run ${i}`);
      for (const [key, value] of Object.entries(run.attributes)) {
        const expected = expectedValue(value);
        if (expected !== undefined) assert.equal(decoded.attributes[key], expected, `${key} of run ${i}`);
      }
    });
    console.log(`ok: ${sample.name}`);
    passed += 1;
  } catch (error) {
    console.log(`FAILED: ${sample.name}: ${error.message}`);
    failed += 1;
  }
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
