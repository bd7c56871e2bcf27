// Pausing every mapping from the window and resuming it there, and a mapping
// that the server disables and then enables again: the window shows each
// state as the engine has it, and the mapping syncs again afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  Agent,
  DevServer,
  drawn,
  launchBrowser,
  makeTempDir,
  screenshotDir,
  until,
  writeFiles,
} from './harness.mjs';

// How long a step may wait for the agent, the server or the page.
const PATIENCE = 60_000;
// A new mapping uploads a file once two scans at least this far apart saw it
// unchanged.
const STABLE_MS = 30_000;
const MAPPING = 'Pause and enable';
const DESTINATION = 'Shared';

let dir;
let server;
let agent;
let context;
let page;
let source;
let frontEnd = false;

before(async () => {
  dir = makeTempDir('tarvel-browser-e2e-pause-');
  source = path.join(dir, 'source');
  fs.mkdirSync(source);
  server = await DevServer.start(dir);
  agent = await Agent.start(dir);
  ({ context } = await launchBrowser(dir));
  page = context.pages()[0] ?? (await context.newPage());
  await agent.waitedFor('the launch page', page.goto(agent.launchUrl, { timeout: PATIENCE }));
  frontEnd = !(await page.content()).includes('The user interface is not part of this build yet');
});

after(async () => {
  await context?.close();
  await agent?.stop();
  await server?.stop();
  if (process.env.TARVEL_E2E_KEEP !== '1' && dir) fs.rmSync(dir, { recursive: true, force: true });
});

const visible = (locator, what, timeout = PATIENCE) =>
  agent.waitedFor(what, locator.first().waitFor({ state: 'visible', timeout }));
const gone = (locator, what, timeout = PATIENCE) =>
  agent.waitedFor(what, locator.first().waitFor({ state: 'hidden', timeout }));
const card = () => page.getByRole('article', { name: MAPPING });
const chip = (label) => card().getByText(label, { exact: true });
const banner = () => page.getByRole('status').filter({ hasText: 'All sync is paused' });

async function uploaded(rel, timeout) {
  let seen = [];
  await agent.waitedFor(
    `${rel} on the server`,
    until(
      `${rel} on the server`,
      timeout,
      async () => {
        seen = (await server.state()).documents.map((d) => d.relative_path);
        return seen.includes(rel);
      },
      () => `(documents: ${JSON.stringify(seen)})`,
    ),
  );
}

async function shot(name) {
  await drawn(page);
  await page.screenshot({ path: path.join(screenshotDir(dir), name), fullPage: true });
}

test('pause all and resume all from the window; a mapping enabled again on the server syncs again', async (t) => {
  if (!frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  await t.test('sign in and add a mapping that uploads', async () => {
    const signIn = page.getByRole('button', { name: 'Sign in with browser' });
    await visible(signIn, 'the sign-in screen');
    await page.getByLabel(/^Server URL/).fill(server.url);
    await signIn.click();
    await visible(page.getByRole('heading', { name: 'Sync mappings' }), 'the mappings screen');

    writeFiles(source, { 'a.txt': 'alpha' });
    await page.getByRole('button', { name: 'Add mapping' }).first().click();
    const add = page.getByRole('dialog', { name: /^Add mapping/ });
    await visible(add, 'the add dialog');
    const sourceField = add.getByLabel(/^Source folder/);
    await sourceField.fill(source);
    await sourceField.blur();
    await add.getByLabel(/^Name/).fill(MAPPING);
    const shared = add.getByRole('button', { name: DESTINATION, exact: true });
    await visible(shared, 'the destination in the tree');
    await shared.click();
    await add.getByRole('button', { name: 'Add mapping', exact: true }).click();
    await gone(add, 'the add dialog to close');
    await uploaded('a.txt', STABLE_MS + PATIENCE);
    await visible(card().getByText(/Last scan just now/), 'the card to show its scan');
  });

  await t.test(
    'Pause all pauses every card, the banner says so, Resume all undoes it',
    async () => {
      const pauseAll = page.getByRole('button', { name: 'Pause all', exact: true });
      await visible(pauseAll, 'the header Pause all');
      await pauseAll.click();
      await visible(banner(), 'the banner "All sync is paused"');
      await visible(chip('Paused'), 'the card paused');
      await visible(
        page.getByRole('button', { name: 'Resume all', exact: true }),
        'the header button as Resume all',
      );
      // The card's own button matches its state, and the pause keeps its scan.
      await visible(card().getByRole('button', { name: 'Resume', exact: true }), 'card Resume');
      assert.equal(await card().getByRole('button', { name: 'Pause', exact: true }).count(), 0);
      assert.doesNotMatch(await card().innerText(), /Last scan never/);
      await shot('paused-all.png');

      // Files written while paused go up once everything is resumed.
      writeFiles(source, { 'b.txt': 'bravo' });
      await banner().getByRole('button', { name: 'Resume all' }).click();
      await gone(banner(), 'the banner to go after Resume all');
      await visible(
        page.getByRole('button', { name: 'Pause all', exact: true }),
        'Pause all again',
      );
      await visible(card().getByRole('button', { name: 'Pause', exact: true }), 'card Pause again');
      await gone(chip('Paused'), 'the card to leave "Paused"');
      await uploaded('b.txt', STABLE_MS + PATIENCE);
    },
  );

  await t.test('disabled on the server, then enabled there: it syncs again', async () => {
    const { mappings } = await server.state();
    assert.equal(mappings.length, 1, JSON.stringify(mappings));
    const route = `/_dev/mappings/${mappings[0].id}`;

    await server.admin('POST', `${route}/disable`, {});
    // Scan now makes the engine read the server's list at once.
    await card().getByRole('button', { name: 'Scan now' }).click();
    await visible(chip('Disabled'), 'the card disabled after the server disabled it');

    await server.admin('POST', `${route}/enable`, {});
    writeFiles(source, { 'c.txt': 'charlie' });
    // Without a runtime, Scan now asks the engine to look at the server's
    // list for it at once, instead of at the next scan interval.
    await card().getByRole('button', { name: 'Scan now' }).click();
    await gone(chip('Disabled'), 'the card to leave "Disabled" after the server enabled it');
    await uploaded('c.txt', STABLE_MS + PATIENCE);
    await shot('enabled-again.png');
  });
});
