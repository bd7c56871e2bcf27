// A file the server refuses is listed with the server's reason in the card's
// list of files that did not upload; once the server accepts it, Retry there
// uploads it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  PATIENCE,
  STABLE_MS,
  addMapping,
  closeAgentPage,
  openAgentPage,
  screenshot,
  signIn,
  waitGone,
  waitUploaded,
  waitVisible,
  writeFiles,
} from './harness.mjs';

const MAPPING = 'Problems';
const DESTINATION = 'Shared';
const REFUSED = 'สแกน/ใบเสร็จ 01.exe';
const REASON = 'files ending in .exe are not accepted';

let s;

before(async () => {
  s = await openAgentPage('tarvel-browser-e2e-problems-');
});

after(() => closeAgentPage(s));

const visible = (locator, what) => waitVisible(s.agent, locator, { what });
const gone = (locator, what) => waitGone(s.agent, locator, { what });
const uploaded = (rel, timeout) => waitUploaded(s.server, s.agent, rel, timeout);
const card = () => s.page.getByRole('article', { name: MAPPING });

test('a refused file shows its reason and uploads after Retry once the server accepts it', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const { page, server, source } = s;
  await server.admin('POST', '/_dev/settings', { blocked_extensions: ['.exe'] });

  await t.test('sign in and add a mapping with a file the server refuses', async () => {
    await signIn(page, server, s.agent);
    writeFiles(source, { 'ok.txt': 'fine', [REFUSED]: 'MZ' });
    await addMapping(page, s.agent, { source, name: MAPPING, destination: DESTINATION });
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
    await screenshot(page, s.dir, 'problems-list.png', { fullPage: false });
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
