// Decodes the QR code image that the demo test's page driver reported
// ({qr: {width, height, rgba: base64}}) with an independent QR reader, and
// prints the text it holds.
//
//   node tests/demo/decode_qr.mjs <report.json>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const jsQR = require('jsqr');

const report = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const { width, height, rgba } = report.qr;
const pixels = new Uint8ClampedArray(Buffer.from(rgba, 'base64'));
if (pixels.length !== width * height * 4) {
  console.error(`expected ${width * height * 4} bytes of pixels, got ${pixels.length}`);
  process.exit(2);
}
const code = jsQR(pixels, width, height, { inversionAttempts: 'dontInvert' });
if (!code) {
  console.error('no QR code found in the image');
  process.exit(1);
}
process.stdout.write(code.data);
