// Prints the gzip size of the built JavaScript and CSS (fonts and images are
// not counted) and fails when it is over the limit.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const LIMIT_KB = 150;
const assets = join(import.meta.dirname, '..', 'dist', 'assets');

let total = 0;
for (const name of readdirSync(assets)) {
  if (!name.endsWith('.js') && !name.endsWith('.css')) continue;
  total += gzipSync(readFileSync(join(assets, name)), { level: 9 }).length;
}
const kb = total / 1024;
console.log(`bundle: JS+CSS ${kb.toFixed(1)} KB gzip (limit ${LIMIT_KB} KB)`);
if (kb > LIMIT_KB) {
  console.error(`bundle: over the limit by ${(kb - LIMIT_KB).toFixed(1)} KB`);
  process.exit(1);
}
