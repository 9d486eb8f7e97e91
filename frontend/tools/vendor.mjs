// Bundles the browser build of the QR code library installed from
// package-lock.json into vendor/qrcode.js, one classic script that defines
// `window.QRCode`, which the development page loads. Nothing is fetched at run
// time. Run by scripts/setup.sh (npm run build); the output is not committed.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import { build } from 'esbuild';

const here = new URL('..', import.meta.url);
const manifest = JSON.parse(await readFile(new URL('node_modules/qrcode/package.json', here), 'utf8'));

await build({
  entryPoints: [fileURLToPath(new URL('node_modules/qrcode/lib/browser.js', here))],
  outfile: fileURLToPath(new URL('vendor/qrcode.js', here)),
  bundle: true,
  platform: 'browser',
  format: 'iife',
  globalName: 'QRCode',
  target: 'es2017',
  minify: true,
  legalComments: 'inline',
  banner: {
    js: `/* ${manifest.name} ${manifest.version} (${manifest.license} license, ${manifest.homepage}), ` +
      'bundled by frontend/tools/vendor.mjs */',
  },
  logLevel: 'warning',
});
