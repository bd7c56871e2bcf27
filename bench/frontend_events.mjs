// How busy the browser's main thread is while the mappings screen shows 200
// mappings and receives 100 "mapping:status-changed" events a second.
//
//   node bench/frontend_events.mjs [--dist DIR] [--mappings N] [--rate N]
//                                  [--seconds S] [--warmup S] [--states idle]
//
// DIR is a built front end (default: the first build/*/src/shell/frontend-dist).
// A small Node server stands in for the agent's UI bridge: it serves DIR,
// answers the bound calls under /api/call/ with fixed records and streams the
// events on /api/events, so only the front end is measured. Chromium comes
// from /usr/bin/chromium (or TARVEL_E2E_CHROMIUM); playwright-core from
// tests/e2e/browser (npm ci there first).
//
// The busy share is Chromium's own TaskDuration (time the renderer's main
// thread spent running tasks: script, style, layout, paint) over the
// measured wall time, read through the DevTools protocol's
// Performance.getMetrics; long tasks (over 50 ms) are counted too.
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const requireE2E = createRequire(path.join(root, 'tests/e2e/browser/package.json'));
const { chromium } = requireE2E('playwright-core');

const { values: opts } = parseArgs({
  options: {
    dist: { type: 'string' },
    mappings: { type: 'string', default: '200' },
    rate: { type: 'string', default: '100' },
    seconds: { type: 'string', default: '10' },
    warmup: { type: 'string', default: '2' },
    // "idle": every event reports an idle mapping (no spinning chip, no
    // progress bar), to tell the cost of the animation from the rest.
    states: { type: 'string', default: 'syncing' },
  },
});
const MAPPINGS = Number(opts.mappings);
const RATE = Number(opts.rate);
const SECONDS = Number(opts.seconds);
const WARMUP = Number(opts.warmup);
const TARGET = 30;

function findDist() {
  if (opts.dist) return path.resolve(opts.dist);
  const builds = path.join(root, 'build');
  for (const preset of fs.existsSync(builds) ? fs.readdirSync(builds) : []) {
    const dist = path.join(builds, preset, 'src/shell/frontend-dist');
    if (fs.existsSync(path.join(dist, 'index.html'))) return dist;
  }
  throw new Error(
    'no built front end: configure with -DTARVEL_FRONTEND=ON and build, or pass --dist',
  );
}

const dist = findDist();
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
const statusOf = (id, state, pending) => ({
  mappingId: id,
  state,
  pendingFiles: pending,
  failedFiles: 0,
  lastScanAt: minutesAgo(id % 90),
  detail: '',
});
const mappings = Array.from({ length: MAPPINGS }, (_, i) => {
  const id = i + 1;
  return {
    id,
    name: `Branch ${String(id).padStart(3, '0')}`,
    sourcePath: `/srv/branches/${id}/documents`,
    directoryId: 3,
    remoteFolderName: 'Invoices',
    enabled: true,
    paused: false,
    scanIntervalSeconds: 120,
    stableFileSeconds: 30,
    status: statusOf(id, 'idle', 0),
  };
});

const results = {
  'AuthService/GetAuthState': {
    state: 'logged_in',
    serverUrl: 'https://tarvel.example.test',
    detail: '',
  },
  'MappingService/ListMappings': mappings,
  'SystemService/GetAppInfo': {
    version: '1.0.0',
    serverUrl: 'https://tarvel.example.test',
    deviceId: 'bench',
    platform: 'linux',
  },
  'SystemService/GetIdentity': { fullName: 'Bench User', email: 'bench@tarvel.test' },
};

// Each mapping counts its pending files down from 50 while syncing, then
// turns idle (a finished run) and starts again: most events move a progress
// bar, one in 51 ends a run.
const pending = new Map(mappings.map((m) => [m.id, 50]));
let nextMapping = 0;
function nextEvent() {
  const id = mappings[nextMapping].id;
  nextMapping = (nextMapping + 1) % mappings.length;
  const left = pending.get(id);
  pending.set(id, left === 0 ? 50 : left - 1);
  return statusOf(id, left === 0 || opts.states === 'idle' ? 'idle' : 'syncing', left);
}

const streams = new Set();
let sent = 0;
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://bench');
  if (url.pathname === '/api/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    res.write(': connected\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  if (url.pathname.startsWith('/api/call/')) {
    const key = url.pathname.slice('/api/call/'.length);
    req.resume();
    req.on('end', () => {
      const known = key in results;
      res.writeHead(known ? 200 : 422, {
        'Content-Type': 'application/json',
        'Cache-Control': 'no-store',
      });
      res.end(
        JSON.stringify(known ? { result: results[key] } : { error: `${key} is not offered here` }),
      );
    });
    return;
  }
  const file = path.join(dist, url.pathname === '/' ? 'index.html' : path.normalize(url.pathname));
  if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

// Sends what is due since `start` at RATE a second, so the average rate
// holds even when the timer runs late.
let pump = null;
function startEvents() {
  const start = performance.now();
  pump = setInterval(() => {
    const due = Math.floor(((performance.now() - start) / 1000) * RATE);
    let text = '';
    for (; sent < due; sent++)
      text += `event: mapping:status-changed\ndata: ${JSON.stringify(nextEvent())}\n\n`;
    if (text) for (const s of streams) s.write(text);
  }, 10);
}

const browser = await chromium.launch({
  executablePath: process.env.TARVEL_E2E_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const loadStart = performance.now();
  await page.goto(`${origin}/#/dashboard`);
  await page
    .getByRole('button', { name: 'Scan now' })
    .nth(MAPPINGS - 1)
    .waitFor({ timeout: 60_000 });
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) =>
      window.__longTasks.push(...list.getEntries().map((e) => e.duration)),
    ).observe({
      type: 'longtask',
    });
  });
  console.log(
    `  ${MAPPINGS} cards shown ${((performance.now() - loadStart) / 1000).toFixed(1)} s after loading`,
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metrics = async () =>
    Object.fromEntries(
      (await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]),
    );

  startEvents();
  await new Promise((r) => setTimeout(r, WARMUP * 1000));
  await page.evaluate(() => (window.__longTasks = []));
  const before = await metrics();
  const sentBefore = sent;
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = await metrics();
  const sentDuring = sent - sentBefore;
  // A main thread that cannot keep up answers late or not at all.
  const longTasks = await Promise.race([
    page.evaluate(() => window.__longTasks),
    new Promise((r) => setTimeout(() => r(null), 15_000)),
  ]);
  clearInterval(pump);

  const wall = after.Timestamp - before.Timestamp;
  const share = (name) => (100 * (after[name] - before[name])) / wall;
  // ThreadTime is the main thread's CPU time: unlike the tasks' wall time
  // (TaskDuration) it does not grow when other processes take the cores.
  const busy = share('ThreadTime');
  console.log(
    `mappings screen, ${MAPPINGS} mappings, ${RATE} events/s: main thread ${busy.toFixed(1)}% busy (target < ${TARGET}%)`,
  );
  console.log(`  tasks' wall time ${share('TaskDuration').toFixed(1)}% of the window`);
  const tasks =
    longTasks === null
      ? 'long tasks not readable: the page did not answer within 15 s'
      : `${longTasks.length} long tasks (longest ${Math.max(0, ...longTasks).toFixed(0)} ms)`;
  console.log(
    `  over ${wall.toFixed(1)} s, ${sentDuring} events (${(sentDuring / wall).toFixed(0)}/s): ` +
      `script ${share('ScriptDuration').toFixed(1)}%, style ${share('RecalcStyleDuration').toFixed(1)}%, ` +
      `layout ${share('LayoutDuration').toFixed(1)}%; ${tasks}`,
  );
} finally {
  clearInterval(pump);
  for (const s of streams) s.end();
  await browser.close();
  server.close();
}
