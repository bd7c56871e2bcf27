// A card says in plain words why a mapping stopped and points at the button
// that helps: a mapping deleted on the server, a source folder moved away.
// Rescans that find nothing new raise no toast, and neither does a mapping
// that stopped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  Agent,
  PATIENCE,
  STABLE_MS,
  addMapping,
  closeAgentPage,
  openAgentPage,
  screenshot,
  signIn,
  until,
  waitGone,
  waitUploaded,
  waitVisible,
  writeFiles,
} from './harness.mjs';

const QUIET = 'Quiet';
const MOVING = 'Moving';
const DESTINATION = 'Shared';
// Short enough for several rescans in a few seconds, long enough that the
// agent is idle between them.
const SHORT_INTERVAL_S = 3;
const RESCANS = 6;
// Two lifetimes of a toast.
const OBSERVE_MS = 10_000;
const DELETED_TEXT =
  'This mapping was deleted on the server, so nothing more is uploaded. Delete it here; files already uploaded stay on the server.';
const UNAVAILABLE_TEXT =
  /^The source folder cannot be read( \(.+\))?\. Restore or reconnect it, then press Scan now\.$/;

let s;

before(async () => {
  s = await openAgentPage('tarvel-browser-e2e-reasons-');
});

after(() => closeAgentPage(s));

const visible = (locator, what) => waitVisible(s.agent, locator, { what });
const gone = (locator, what) => waitGone(s.agent, locator, { what });
const card = (name) => s.page.getByRole('article', { name });
const chip = (name, label) => card(name).locator('.chip').getByText(label, { exact: true });
const note = (name) => card(name).getByRole('note');

// Records in the page the title of every toast that shows from now on, even
// one that goes again before anyone looks.
async function watchToasts() {
  await s.page.evaluate(() => {
    window.toastsSeen = [];
    const record = (el) => window.toastsSeen.push(el.querySelector('.toast-title')?.textContent);
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (!(node instanceof Element)) continue;
          if (node.matches('.toast')) record(node);
          node.querySelectorAll('.toast').forEach(record);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    document.querySelectorAll('.toast').forEach(record);
  });
}

const toastsSeen = () => s.page.evaluate(() => window.toastsSeen);

// The mappings as the page's own bound call returns them, with the tab's session.
function listMappings() {
  return s.page.evaluate(async () => {
    const res = await fetch('/api/call/MappingService/ListMappings', {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Tarvel-Request': '1',
        'X-Tarvel-Session': sessionStorage.getItem('tarvel-session') ?? '',
      },
      body: '[]',
    });
    if (res.status !== 200) throw new Error(`ListMappings: HTTP ${res.status} ${await res.text()}`);
    return (await res.json()).result;
  });
}

// Stops the agent, gives `name` a scan interval of `seconds` in its
// database, starts it again on the same data and opens its new launch page.
async function restartWithInterval(name, seconds) {
  const { code, signal } = await s.agent.stop();
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, s.agent.child.output);
  const db = path.join(s.agent.dataDir, 'Tarvel/SyncAgent/agent.db');
  execFileSync('sqlite3', [
    db,
    `UPDATE sync_mappings SET scan_interval_seconds = ${seconds} WHERE name = '${name}';`,
  ]);
  const changed = execFileSync('sqlite3', [
    db,
    `SELECT scan_interval_seconds FROM sync_mappings WHERE name = '${name}';`,
  ]);
  assert.equal(String(changed).trim(), String(seconds));
  s.agent = await Agent.start(s.dir);
  await s.agent.waitedFor('the launch page', s.page.goto(s.agent.launchUrl, { timeout: PATIENCE }));
  await visible(s.page.getByRole('heading', { name: 'Sync mappings' }), 'the mappings screen');
}

test('a stopped mapping says why, and rescans raise no toast', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const { page, server, source } = s;

  await t.test('the first upload raises its toast, which is dismissed', async () => {
    await signIn(page, server, s.agent);
    await watchToasts();
    // A slow upload, so that the page sees the run and its toast follows.
    await server.addFault({
      method: 'POST',
      path_prefix: '/api/v1/sync/uploads',
      action: 'delay',
      delay_ms: 1500,
      count: -1,
    });
    writeFiles(source, { 'รายงาน.txt': 'first' });
    await addMapping(page, s.agent, {
      source,
      name: QUIET,
      destination: DESTINATION,
    });
    await waitUploaded(server, s.agent, 'รายงาน.txt', STABLE_MS + PATIENCE);
    let seen = [];
    await s.agent.waitedFor(
      'the first upload’s toast',
      until(
        'Sync complete toast',
        PATIENCE,
        async () => (seen = await toastsSeen()).includes('Sync complete'),
        () => `(toasts seen: ${JSON.stringify(seen)})`,
      ),
    );
    await server.clearFaults();
    const toast = page.getByRole('status').filter({ hasText: 'Sync complete' });
    if ((await toast.count()) > 0) await toast.getByRole('button', { name: 'Dismiss' }).click();
    await gone(toast, 'the toast to go');
  });

  await t.test('rescans of the unchanged folder raise no toast', async () => {
    await restartWithInterval(QUIET, SHORT_INTERVAL_S);
    await visible(chip(QUIET, 'Idle'), 'the card idle after the restart');
    await watchToasts();
    const scans = new Set();
    await s.agent.waitedFor(
      `${RESCANS} rescans`,
      until(
        `${RESCANS} rescans of ${QUIET}`,
        PATIENCE * 2,
        async () => {
          const quiet = (await listMappings()).find((m) => m.name === QUIET);
          if (quiet?.status.lastScanAt) scans.add(quiet.status.lastScanAt);
          return scans.size > RESCANS;
        },
        () => `(scans seen: ${JSON.stringify([...scans])})`,
      ),
    );
    const documents = (await server.state()).documents.map((d) => d.relative_path);
    assert.deepEqual(documents, ['รายงาน.txt']);
    assert.deepEqual(await toastsSeen(), []);
  });

  await t.test('a mapping deleted on the server says so and offers Delete', async () => {
    const { mappings } = await server.state();
    assert.equal(mappings.length, 1, JSON.stringify(mappings));
    await server.admin('DELETE', `/_dev/mappings/${mappings[0].id}`);
    await card(QUIET).getByRole('button', { name: 'Scan now' }).click();
    await visible(note(QUIET).getByText(DELETED_TEXT, { exact: true }), 'the deleted reason');
    await visible(chip(QUIET, 'Attention'), 'the card to need attention');
    const del = card(QUIET).getByRole('button', {
      name: 'Delete',
      exact: true,
    });
    assert.match(await del.getAttribute('class'), /\bbutton-destructive\b/);
    const scan = card(QUIET).getByRole('button', { name: 'Scan now' });
    assert.doesNotMatch(await scan.getAttribute('class'), /\bbutton-primary\b/);
    await screenshot(page, s.dir, 'reason-deleted-on-server.png', {
      fullPage: false,
    });
    // A mapping deleted on the server is not scanned any more, so there is
    // no run to wait for: Scan now is pressed again and the page watched for
    // two toast lifetimes.
    await scan.click();
    await new Promise((resolve) => setTimeout(resolve, OBSERVE_MS));
    await visible(note(QUIET).getByText(DELETED_TEXT, { exact: true }), 'the deleted reason');
    assert.deepEqual(await toastsSeen(), []);
  });

  await t.test('a source folder moved away says so, and its return makes it idle', async () => {
    const moving = path.join(s.dir, 'moving');
    const away = path.join(s.dir, 'moved-away');
    fs.mkdirSync(moving);
    await addMapping(page, s.agent, {
      source: moving,
      name: MOVING,
      destination: DESTINATION,
    });
    await visible(chip(MOVING, 'Idle'), 'the new card idle');
    await page.evaluate(() => (window.toastsSeen = []));

    fs.renameSync(moving, away);
    await card(MOVING).getByRole('button', { name: 'Scan now' }).click();
    await visible(note(MOVING).getByText(UNAVAILABLE_TEXT), 'the source-unavailable reason');
    await visible(chip(MOVING, 'Attention'), 'the card to need attention');
    const scan = card(MOVING).getByRole('button', { name: 'Scan now' });
    assert.match(await scan.getAttribute('class'), /\bbutton-primary\b/);
    await screenshot(page, s.dir, 'reason-source-unavailable.png', {
      fullPage: false,
    });
    const stopped = (await listMappings()).find((m) => m.name === MOVING).status;
    assert.equal(stopped.state, 'source_unavailable', JSON.stringify(stopped));
    assert.deepEqual(await toastsSeen(), []);

    fs.renameSync(away, moving);
    await scan.click();
    await visible(chip(MOVING, 'Idle'), 'the card idle once the folder is back');
    await gone(note(MOVING), 'the reason to go once the folder is back');
    assert.ok(!(await toastsSeen()).includes('Upload failed'), JSON.stringify(await toastsSeen()));
  });
});
