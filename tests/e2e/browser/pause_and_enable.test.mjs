// Pausing every mapping from the window and resuming it there, and a mapping
// that the server disables and then enables again: the window shows each
// state as the engine has it, and the mapping syncs again afterwards.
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

const MAPPING = 'Pause and enable';
const DESTINATION = 'Shared';

let s;

before(async () => {
  s = await openAgentPage('tarvel-browser-e2e-pause-');
});

after(() => closeAgentPage(s));

const visible = (locator, what) => waitVisible(s.agent, locator, { what });
const gone = (locator, what) => waitGone(s.agent, locator, { what });
const uploaded = (rel, timeout) => waitUploaded(s.server, s.agent, rel, timeout);
const card = () => s.page.getByRole('article', { name: MAPPING });
const chip = (label) => card().getByText(label, { exact: true });
const banner = () => s.page.getByRole('status').filter({ hasText: 'All sync is paused' });

test('pause all and resume all from the window; a mapping enabled again on the server syncs again', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const { page, server, source } = s;
  await t.test('sign in and add a mapping that uploads', async () => {
    await signIn(page, server, s.agent);
    writeFiles(source, { 'a.txt': 'alpha' });
    await addMapping(page, s.agent, { source, name: MAPPING, destination: DESTINATION });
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
      await screenshot(page, s.dir, 'paused-all.png');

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
    await screenshot(page, s.dir, 'enabled-again.png');
  });
});
