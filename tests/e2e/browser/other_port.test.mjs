// A page on another port of 127.0.0.1 must not be able to borrow the UI
// session. Browsers send the host's cookies to every port of it and count
// other ports as the same site, so the bridge's access must rest on
// something the browser never sends elsewhere. Here Chromium opens the
// launch address, signs in and maps a folder, then goes to a page of a small
// server of this test on another free port, and fetches, loads images and
// submits forms to it from both pages. That server records every request
// it gets; each one's headers, replayed to the bridge by a plain client with
// the bridge's own Host, must be refused for every call and for the event
// stream, and nothing may change.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  PATIENCE,
  bounded,
  closeAgentPage,
  openAgentPage,
  screenshot,
  signIn,
  stopCleanly,
  until,
  writeFiles,
} from './harness.mjs';

const MAPPING = 'Team papers';

// Headers a replay does not take over: the bridge's Host replaces the
// recorded one, the page's Origin and Referer would be refused for being
// foreign (a plain client sends none), and the body's own are set anew.
const NOT_REPLAYED = new Set([
  'host',
  'origin',
  'referer',
  'content-length',
  'content-type',
  'transfer-encoding',
  'connection',
  'keep-alive',
]);

let s;
let dir;
let server;
let agent;
let context;
let page;
let elsewhere;
// Every request the other port's server received: { method, url, headers }.
const received = [];
const bridgePort = () => Number(new URL(agent.origin).port);

// The other port's server. Its page, once loaded, makes the requests a page
// there can make: to itself (a fetch with credentials, an image, a form
// post) and to the bridge (a call without the session, the event stream, a
// form post), and says when all of them are done.
function startElsewhere(privateFolder, folder) {
  const attackArgs = JSON.stringify(['stolen', privateFolder, folder.id, folder.name]);
  const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>another local page</title></head>
<body>
<h1>Another local page</h1>
<img src="/own-image.png" alt="">
<img src="${agent.origin}/api/events" alt="">
<iframe name="own-sink" title="own"></iframe>
<iframe name="bridge-sink" title="bridge"></iframe>
<form id="own-form" method="post" action="/own-form" target="own-sink">
  <input name="a" value="1"></form>
<form id="bridge-form" method="post" enctype="text/plain"
  action="${agent.origin}/api/call/MappingService/CreateMapping" target="bridge-sink">
  <input name='${attackArgs.slice(0, -1)},"' value='"]'></form>
<script>
  const tries = [
    fetch('/own-fetch', { credentials: 'include' }),
    fetch('${agent.origin}/api/call/MappingService/CreateMapping', {
      method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(attackArgs)},
    }),
    fetch('${agent.origin}/api/call/SystemService/GetIdentity', {
      method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json', 'X-Tarvel-Request': '1' }, body: '[]',
    }),
    fetch('${agent.origin}/api/events', { mode: 'no-cors', credentials: 'include' }),
  ];
  document.getElementById('own-form').submit();
  document.getElementById('bridge-form').submit();
  Promise.allSettled(tries).then((results) => {
    document.title = 'tried';
    window.outcomes = results.map((r) => r.status);
  });
</script>
</body></html>`;
  const srv = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      received.push({
        method: req.method,
        url: req.url,
        headers: { ...req.headers },
      });
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(page);
      } else {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('ok');
      }
    });
  });
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => {
      resolve({
        server: srv,
        origin: `http://127.0.0.1:${srv.address().port}`,
      });
    });
  });
}

// One request to the bridge from a plain client: the status it answered.
// An event stream that opens is closed at once.
function bridgeRequest(method, route, headers, body) {
  return bounded(
    `answer to ${method} ${route}`,
    PATIENCE,
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port: bridgePort(),
          method,
          path: route,
          headers,
          agent: false,
        },
        (res) => {
          resolve(res.statusCode);
          res.destroy();
        },
      );
      req.on('error', reject);
      req.end(body);
    }),
  );
}

// Bound calls and the event stream as a plain client sends them with
// `headers` (plus the bridge's Host and what a call needs besides): each
// one's [what, status].
function tryBridge(headers, calls) {
  const base = { ...headers, Host: `127.0.0.1:${bridgePort()}` };
  const callHeaders = {
    ...base,
    'X-Tarvel-Request': '1',
    'Content-Type': 'application/json',
  };
  return Promise.all([
    ...calls.map(async ([route, args]) => [
      `POST /api/call/${route}`,
      await bridgeRequest('POST', `/api/call/${route}`, callHeaders, JSON.stringify(args)),
    ]),
    (async () => ['GET /api/events', await bridgeRequest('GET', '/api/events', base)])(),
  ]);
}

// What a recorded request sends that a replay takes over.
function replayable(headers) {
  return Object.fromEntries(
    Object.entries(headers).filter(([name]) => !NOT_REPLAYED.has(name.toLowerCase())),
  );
}

// A bound call the way the front end makes it, from inside the bridge page.
function pageCall(route, args = []) {
  return bounded(
    `answer to ${route} from the page`,
    PATIENCE,
    page.evaluate(
      async ([route, args]) => {
        const res = await fetch(`/api/call/${route}`, {
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            'X-Tarvel-Request': '1',
            'X-Tarvel-Session': sessionStorage.getItem('tarvel-session') ?? '',
          },
          body: JSON.stringify(args),
        });
        return { status: res.status, body: await res.json().catch(() => null) };
      },
      [route, args],
    ),
  );
}

before(async () => {
  s = await openAgentPage('tarvel-browser-e2e-other-port-');
  ({ dir, server, agent, context, page } = s);
});

after(async () => {
  if (elsewhere) {
    elsewhere.server.closeAllConnections();
    await new Promise((resolve) => elsewhere.server.close(resolve));
  }
  await closeAgentPage(s);
});

test('a page on another port receives nothing that opens the bridge', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  await signIn(page, server, agent);

  // One mapping made as the front end makes it, and a folder nobody mapped.
  const { source } = s;
  const privateFolder = path.join(dir, 'private');
  writeFiles(source, { 'shared.txt': 'for the team' });
  writeFiles(privateFolder, { 'diary.txt': 'not for the server' });
  const folders = await pageCall('MappingService/ListRemoteFolders', [null, 1]);
  assert.equal(folders.status, 200, JSON.stringify(folders));
  const folder = folders.body.result.items.find((f) => f.accepts_documents);
  assert.ok(folder, `no folder accepts documents: ${JSON.stringify(folders.body)}`);
  const made = await pageCall('MappingService/CreateMapping', [
    MAPPING,
    source,
    folder.id,
    folder.name,
  ]);
  assert.equal(made.status, 200, JSON.stringify(made));
  const mappingsBefore = await pageCall('MappingService/ListMappings');
  assert.equal(mappingsBefore.status, 200, JSON.stringify(mappingsBefore));
  assert.deepEqual(
    mappingsBefore.body.result.map((m) => m.name),
    [MAPPING],
  );
  const serverMappingsBefore = (await server.state()).mappings;
  const secret = await page.evaluate(() => sessionStorage.getItem('tarvel-session'));
  assert.ok(secret, 'the page holds no session secret');

  // From the bridge page, requests to the other port (its
  // Content-Security-Policy stops them today, and the test does not rely on
  // that), then the page itself goes there.
  elsewhere = await startElsewhere(privateFolder, folder);
  await page.evaluate((origin) => {
    void fetch(`${origin}/from-bridge-fetch`, { credentials: 'include' }).catch(() => undefined);
    const img = document.createElement('img');
    img.src = `${origin}/from-bridge-image.png`;
    document.body.append(img);
    const form = document.createElement('form');
    form.method = 'post';
    form.action = `${origin}/from-bridge-form`;
    form.target = '_blank';
    document.body.append(form);
    form.submit();
  }, elsewhere.origin);
  // Leaving from a task of its own, so that the evaluation is over before
  // the page goes.
  await page.evaluate((origin) => {
    setTimeout(() => window.location.assign(`${origin}/`), 0);
  }, elsewhere.origin);
  await agent.waitedFor(
    "the other port's page to finish its requests",
    page.waitForFunction(() => document.title === 'tried', null, {
      timeout: PATIENCE,
    }),
  );
  const wanted = ['/', '/own-image.png', '/own-fetch', '/own-form'];
  await until(
    `requests ${wanted.join(', ')} at the other port`,
    PATIENCE,
    () => wanted.every((url) => received.some((r) => r.url === url)),
    () => `(it received ${received.map((r) => r.url).join(', ')})`,
  );
  await screenshot(page, dir, 'other-port.png');
  t.diagnostic(
    `the other port received: ${received.map((r) => `${r.method} ${r.url}`).join(', ')}`,
  );

  const token = new URL(agent.launchUrl).searchParams.get('token');
  for (const r of received) {
    const sent = JSON.stringify(r.headers);
    assert.ok(!sent.includes(secret), `${r.method} ${r.url} carried the session secret: ${sent}`);
    assert.ok(!sent.includes(token), `${r.method} ${r.url} carried the launch token: ${sent}`);
  }

  // The plain client is let in once it adds the secret, so the refusals
  // below are for the want of it and nothing else.
  const readOnly = [
    ['AuthService/GetAuthState', []],
    ['MappingService/ListMappings', []],
  ];
  assert.deepEqual(
    await tryBridge({ ...replayable(received[0].headers), 'X-Tarvel-Session': secret }, readOnly),
    [
      ['POST /api/call/AuthService/GetAuthState', 200],
      ['POST /api/call/MappingService/ListMappings', 200],
      ['GET /api/events', 200],
    ],
  );

  const attack = [
    ['MappingService/ListMappings', []],
    ['SystemService/GetIdentity', []],
    ['AuthService/GetAuthState', []],
    ['MappingService/CreateMapping', ['stolen', privateFolder, folder.id, folder.name]],
  ];
  const letIn = [];
  for (const r of received) {
    for (const [what, status] of await tryBridge(replayable(r.headers), attack)) {
      if (status !== 401 && status !== 403) {
        letIn.push(`${what} with the headers of ${r.method} ${r.url} answered ${status}`);
      }
    }
  }
  assert.deepEqual(letIn, [], `headers received: ${JSON.stringify(received, null, 1)}`);

  // Back on the bridge, the same tab still holds its session and shows the
  // one mapping it had; neither the agent nor the server has another.
  await agent.waitedFor(
    'the bridge page again',
    page.goto(`${agent.origin}/#/dashboard`, { timeout: PATIENCE }),
  );
  await agent.waitedFor(
    `the card of "${MAPPING}" back on the mappings screen`,
    page.getByText(MAPPING, { exact: true }).waitFor({ timeout: PATIENCE }),
  );
  const mappingsAfter = await pageCall('MappingService/ListMappings');
  assert.equal(mappingsAfter.status, 200, JSON.stringify(mappingsAfter));
  assert.deepEqual(
    mappingsAfter.body.result.map((m) => [m.id, m.name, m.sourcePath]),
    mappingsBefore.body.result.map((m) => [m.id, m.name, m.sourcePath]),
  );
  const state = await server.state();
  assert.deepEqual(state.mappings, serverMappingsBefore);
  assert.ok(
    !state.documents.some((d) => d.relative_path === 'diary.txt'),
    JSON.stringify(state.documents),
  );
  await screenshot(page, dir, 'other-port-back.png');
});

test('a tab opened on the address without the token gets no session', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const tab = await context.newPage();
  try {
    await agent.waitedFor('the page at /', tab.goto(`${agent.origin}/`, { timeout: PATIENCE }));
    // The event stream is refused (401), so the page says it is not
    // connected and offers nothing that could only be refused too.
    await agent.waitedFor(
      'the not-connected page in the new tab',
      tab
        .getByRole('heading', { name: 'This page is no longer connected' })
        .waitFor({ timeout: PATIENCE }),
    );
    await agent.waitedFor(
      'the refusal named on that page',
      tab
        .getByText(/does not accept this page any more \(HTTP 401\)/)
        .waitFor({ timeout: PATIENCE }),
    );
    assert.equal(await tab.evaluate(() => sessionStorage.getItem('tarvel-session')), null);
    assert.equal(await tab.getByRole('button', { name: 'Sign in with browser' }).count(), 0);
    await screenshot(tab, dir, 'no-session.png');
    // The tab that has the session is still signed in.
    const auth = await pageCall('AuthService/GetAuthState');
    assert.equal(auth.body?.result?.state, 'logged_in', JSON.stringify(auth));
  } finally {
    await tab.close();
  }
});

test('the agent stops cleanly on SIGTERM', () => stopCleanly(s));
