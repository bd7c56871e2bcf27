// A file the server refuses is listed with the server's reason in the card's
// list of files that did not upload; once the server accepts it, Retry there
// uploads it.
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
const MAPPING = 'Problems';
const DESTINATION = 'Shared';
const REFUSED = 'สแกน/ใบเสร็จ 01.exe';
const REASON = 'files ending in .exe are not accepted';

let dir;
let server;
let agent;
let context;
let page;
let source;
let frontEnd = false;

before(async () => {
  dir = makeTempDir('tarvel-browser-e2e-problems-');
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

test('a refused file shows its reason and uploads after Retry once the server accepts it', async (t) => {
  if (!frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  await server.admin('POST', '/_dev/settings', { blocked_extensions: ['.exe'] });

  await t.test('sign in and add a mapping with a file the server refuses', async () => {
    const signIn = page.getByRole('button', { name: 'Sign in with browser' });
    await visible(signIn, 'the sign-in screen');
    await page.getByLabel(/^Server URL/).fill(server.url);
    await signIn.click();
    await visible(page.getByRole('heading', { name: 'Sync mappings' }), 'the mappings screen');

    writeFiles(source, { 'ok.txt': 'fine', [REFUSED]: 'MZ' });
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
    await uploaded('ok.txt', STABLE_MS + PATIENCE);
    await visible(card().getByText(/^1 file(\(s\))? failed/), 'the card to show one failed file');
  });

  await t.test('the list shows the file with the server reason', async () => {
    await card().getByRole('button', { name: 'Show files' }).click();
    const dialog = page.getByRole('dialog', { name: `Problems · ${MAPPING}` });
    await visible(dialog, 'the problems list');
    const item = dialog.getByRole('listitem').filter({ hasText: REFUSED });
    await visible(item, `${REFUSED} in the list`);
    await visible(item.getByText(new RegExp(REASON)), 'the server reason beside the file');
    const text = await item.innerText();
    assert.match(text, /Not uploaded/);
    assert.doesNotMatch(text, new RegExp(source.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await drawn(page);
    await page.screenshot({ path: path.join(screenshotDir(dir), 'problems-list.png') });
  });

  await t.test('after the server accepts it, Retry uploads it and the list empties', async () => {
    await server.admin('POST', '/_dev/settings', { blocked_extensions: [] });
    const dialog = page.getByRole('dialog', { name: `Problems · ${MAPPING}` });
    await dialog.getByRole('button', { name: `Retry ${REFUSED}` }).click();
    await uploaded(REFUSED, PATIENCE);
    await visible(
      dialog.getByText('Every file has been uploaded or is on its way.'),
      'the list to be empty after the upload',
    );
    await dialog.getByRole('button', { name: 'Close' }).click();
    await gone(dialog, 'the problems list to close');
    await visible(card().getByText(/^0 pending · 0 failed/), 'the card without failures');
  });
});
