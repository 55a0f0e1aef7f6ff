// The panel page in headless Chromium against the real relay: the live
// table, Close with and without confirmation, Copy, Check again, the page
// gone stale while the relay is stopped and live again when it returns, an
// unknown public address, markup in a game name, the narrow layout with
// each game as a card, and the chart of the last 15 minutes. Screenshots at
// 1280 and 390 px go to $ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { accessSync, constants, mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePortPair, hostGame, joinGame, shown, startRelay, startServerRelay } from './relay.mjs';

const refresh = 2000;  // the page's poll period
const oneRefresh = refresh + 1000;
const artifacts = process.env.ARTIFACTS || path.join(import.meta.dirname, '..', '..', 'artifacts', 'panel');
const good = 'rgb(111, 220, 140)';
const bad = 'rgb(255, 107, 107)';

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error('chromium not found on PATH');
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: findChromium(), args: ['--no-sandbox', '--disable-dev-shm-usage'] });
});
after(async () => { await browser?.close(); });

// Collects what the browser reports against the page's content policy:
// console lines and securitypolicyviolation events alike.
async function watchPolicy(page) {
  const violations = [];
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to (apply|load|execute|connect|frame|send)/i.test(m.text())) violations.push(m.text());
  });
  page.on('pageerror', (e) => violations.push(`page error: ${e.message}`));
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(`${e.violatedDirective}: ${e.blockedURI}`));
  });
  return violations;
}

// Runs fn with a fresh relay, a page open on its panel after the first good
// refresh, and a list that collects what should be closed afterwards.
// With fakeClock the page's timers run only when the test moves its clock.
async function withPanel(fn, viewport = { width: 1280, height: 900 }, { fakeClock = false } = {}) {
  const relay = await startRelay(await freePortPair());
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  if (fakeClock) {
    const t = Date.now();
    await page.clock.install({ time: t });
    await page.clock.pauseAt(t + 1000);
  }
  const requests = [];
  page.on('request', (r) => requests.push(r));
  const violations = await watchPolicy(page);
  const conns = [];
  try {
    await page.goto(relay.url);
    await page.locator('#runText', { hasText: 'Running \u00b7' }).waitFor({ timeout: oneRefresh });
    await fn({ relay, context, page, requests, conns });
    assert.deepEqual(violations, [], 'the page broke its content policy');
  } finally {
    for (const c of conns) c.close();
    await context.close();
    await relay.stop();
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const cells = (page, n = 0) => page.locator('#games tr').nth(n).locator('td').allTextContents();
const dotColour = (page) => page.locator('#dot').evaluate((e) => getComputedStyle(e).backgroundColor);

// Polls fn until it returns a truthy value or ms pass; the last value.
async function until(fn, ms = oneRefresh) {
  const end = Date.now() + ms;
  let v;
  while (!(v = await fn()) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  return v;
}

test('first refresh fills the page from the status', async () => {
  await withPanel(async ({ relay, page, requests }) => {
    assert.equal(await page.title(), 'Vantorel Relay');
    assert.match(await text(page, '#runText'), new RegExp(`^Running \u00b7 \\d+s \u00b7 port ${relay.port}$`));
    assert.equal(await dotColour(page), good);
    // The relay's own version, as --version prints it.
    assert.equal(await text(page, '#ver'), execFileSync(process.env.RELAY_BINARY, ['--version']).toString().trim());
    assert.equal(await text(page, '#addr'), 'not known yet');
    assert.ok(await page.locator('#addrHelp').isVisible());
    assert.ok(await page.locator('#copy').isHidden(), 'Copy offered with no address to copy');
    assert.equal(await text(page, '#lan'), '');
    assert.equal(await page.locator('#netIcon').getAttribute('class'), 'icon warn');
    assert.equal(await text(page, '#netIcon'), '!');
    assert.equal(await text(page, '#netText'), 'Router check skipped (--no-upnp)');
    assert.equal(await text(page, '#sGames'), '0');
    assert.equal(await text(page, '#sData'), '0 B');
    assert.equal(await page.locator('#games tr').count(), 0);
    assert.equal(await page.locator('thead th').count(), 8);
    assert.ok(await page.locator('#empty').isVisible());
    assert.match(await text(page, '#log'), /Panel: open http:\/\/localhost:\d+ in your browser\n.*Relay listening on port/);

    // Nothing from elsewhere; the polls skip the browser cache.
    const origin = new URL(relay.url).origin;
    for (const r of requests) assert.equal(new URL(r.url()).origin, origin, r.url());
    const poll = requests.find((r) => r.url().endsWith('/api/status'));
    assert.ok(poll, 'no status request');
    const sent = await poll.allHeaders();
    assert.equal(sent['cache-control'], 'no-cache', JSON.stringify(sent));
  });
});

test('a hosted game shows within one refresh and its players follow joins', async () => {
  await withPanel(async ({ relay, page, conns }) => {
    const h = await hostGame(relay.port, { listed: true, info: 'name=Night run\tdedicated=1' });
    conns.push(h);
    await page.locator('#games tr').first().waitFor({ timeout: oneRefresh });
    let row = await cells(page);
    assert.equal(row.length, 8);
    assert.equal(row[0], shown(h.code));
    assert.equal(row[1], 'Night run \u00b7 public \u00b7 dedicated');
    assert.equal(row[2], '127.0.0.x');
    assert.equal(row[3], '1 (host)');
    assert.match(row[4], /^\d+s$/);
    assert.equal(row[5], '0 B');
    assert.equal(row[6], 'now');
    assert.equal(row[7], 'Close');
    assert.equal(await page.locator('#games td.code').evaluate((e) => getComputedStyle(e).color), 'rgb(90, 168, 255)');
    assert.equal(await page.locator('#games button').getAttribute('class'), 'danger');
    assert.ok(await page.locator('#empty').isHidden());
    assert.equal(await text(page, '#sGames'), '1');
    assert.equal(await text(page, '#sPlayers'), '1');
    assert.equal(await text(page, '#sTotal'), '1');

    const p = await joinGame(relay.port, h);
    conns.push(p.joiner, p.data);
    p.joiner.send('x'.repeat(2048));
    row = await until(async () => {
      const r = await cells(page);
      return r[3] === '2' && r[5] === '2.0 KB' && r;
    });
    assert.ok(row, 'players and data did not change');
    assert.equal(await text(page, '#sPlayers'), '2');
    assert.equal(await text(page, '#sData'), '2.0 KB');
  });
});

test('Close with the confirmation accepted ends the game', async () => {
  await withPanel(async ({ relay, page, requests, conns }) => {
    const h = await hostGame(relay.port);
    conns.push(h);
    const p = await joinGame(relay.port, h);
    conns.push(p.joiner, p.data);
    await page.locator('#games tr').first().waitFor({ timeout: oneRefresh });

    let message = '';
    page.once('dialog', (d) => { message = d.message(); d.accept(); });
    await page.locator('#games button', { hasText: 'Close' }).click();
    assert.equal(message, `Close game ${shown(h.code)}? Everyone in it is disconnected.`);
    assert.ok(await h.closedWithin(3000), "host's connection still open");
    assert.ok(await p.joiner.closedWithin(3000), "player's connection still open");
    await page.locator('#empty').waitFor({ state: 'visible', timeout: oneRefresh });
    assert.equal(await page.locator('#games tr').count(), 0);

    const close = requests.find((r) => r.url().includes('/api/close'));
    assert.equal(close.method(), 'POST');
    assert.equal(close.headers()['x-relay-panel'], '1');
    assert.equal(new URL(close.url()).searchParams.get('code'), shown(h.code));
    assert.match(relay.output(), new RegExp(`Game ${shown(h.code)} closed from the panel`));
  });
});

test('Close with the confirmation declined does nothing', async () => {
  await withPanel(async ({ relay, page, requests, conns }) => {
    const h = await hostGame(relay.port);
    conns.push(h);
    await page.locator('#games tr').first().waitFor({ timeout: oneRefresh });
    page.once('dialog', (d) => d.dismiss());
    await page.locator('#games button', { hasText: 'Close' }).click();
    assert.equal(await h.closedWithin(refresh + 500), false, "host's connection was closed");
    assert.equal(await page.locator('#games tr').count(), 1);
    assert.ok(!requests.some((r) => r.url().includes('/api/close')), 'a close request was sent');
  });
});

// The relay finds no public address here (no router check, no way out), so
// the status it serves reaches the page with one, and the page shows it.
async function givePublicAddress(page) {
  await page.route('**/api/status', async (route) => {
    const real = await (await route.fetch()).json();
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, publicIp: '198.51.100.7' }) });
  });
  await page.evaluate(() => tick());
  await page.locator('#copy').waitFor({ state: 'visible', timeout: oneRefresh });
}

test('Copy puts the address on the clipboard and says Copied for a moment', async () => {
  await withPanel(async ({ relay, context, page }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(relay.url).origin });
    await givePublicAddress(page);
    const copy = page.locator('#copy');
    await copy.waitFor({ state: 'visible', timeout: oneRefresh });
    await copy.click();
    assert.equal(await copy.textContent(), 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `198.51.100.7:${relay.port}`);
    assert.equal(await text(page, '#addr'), `198.51.100.7:${relay.port}`);
    await page.locator('#copy', { hasText: /^Copy$/ }).waitFor({ timeout: 2500 });
  });
});

const statusCalls = (requests) => requests.filter((r) => r.url().endsWith('/api/status')).length;

test('the page polls every 2000 ms', async () => {
  await withPanel(async ({ page, requests }) => {
    const n = statusCalls(requests);
    await page.clock.runFor(refresh - 1);
    assert.equal(statusCalls(requests), n);
    await page.clock.runFor(1);
    await until(async () => statusCalls(requests) === n + 1, 1000);
    assert.equal(statusCalls(requests), n + 1);
  }, undefined, { fakeClock: true });
});

test('Check again asks for a recheck and refreshes', async () => {
  await withPanel(async ({ page, requests }) => {
    const n = statusCalls(requests);
    const recheck = page.waitForRequest((r) => r.url().endsWith('/api/recheck'));
    await page.locator('#recheck').click();
    const r = await recheck;
    assert.equal(r.method(), 'POST');
    assert.equal(r.headers()['x-relay-panel'], '1');
    // The page's own timer stands still, so this refresh is the button's.
    assert.ok(await until(async () => statusCalls(requests) === n + 1, 1000), 'no refresh after the recheck');
  }, undefined, { fakeClock: true });
});

// What a stopped relay's page shows: the badge, one line that says what to
// do, and every part that shows the status greyed with its buttons off.
async function staleState(page) {
  return page.evaluate(() => ({
    down: document.getElementById('down').hidden ? null : document.getElementById('down').textContent,
    opacity: [...document.querySelectorAll('.top > section, .stats, .chart, .games')].map((e) => Number(getComputedStyle(e).opacity)),
    disabled: [...document.querySelectorAll('#recheck, #copy, #games button')].map((b) => b.disabled),
  }));
}
const downDesktop = 'The relay is not running, so this page shows how things were. Start VantorelRelay again to bring it back: this page follows by itself.';

test('the page goes stale while the relay is stopped, and live again when it returns', async () => {
  await withPanel(async ({ relay, page, conns }) => {
    const h = await hostGame(relay.port);
    conns.push(h);
    await page.locator('#games tr').first().waitFor({ timeout: oneRefresh });
    let s = await staleState(page);
    assert.equal(s.down, null);
    assert.deepEqual(s.opacity, [1, 1, 1, 1, 1]);
    assert.deepEqual(s.disabled, [false, false, false]);

    await relay.stop();
    await page.locator('#runText', { hasText: /^Relay stopped$/ }).waitFor({ timeout: oneRefresh });
    assert.equal(await dotColour(page), bad);
    s = await staleState(page);
    assert.equal(s.down, downDesktop);
    assert.ok(await page.locator('#down').isVisible());
    assert.ok(s.opacity.every((o) => o < 0.6), `not greyed: ${s.opacity}`);
    assert.deepEqual(s.disabled, [true, true, true], 'buttons still take clicks');
    assert.equal(await text(page, '#sGames'), '1');  // the last figures stay, greyed
    assert.equal(await page.locator('#games tr').count(), 1);

    const again = await startRelay(relay.port);
    try {
      await page.locator('#runText', { hasText: 'Running \u00b7' }).waitFor({ timeout: oneRefresh });
      assert.equal(await dotColour(page), good);
      assert.equal(await page.locator('#games tr').count(), 0);
      s = await staleState(page);
      assert.equal(s.down, null);
      assert.ok(await page.locator('#down').isHidden());
      assert.deepEqual(s.opacity, [1, 1, 1, 1, 1]);
      assert.deepEqual(s.disabled, [false, false]);
    } finally {
      await again.stop();
    }
  });
});

test('markup in a game name is shown as text', async () => {
  await withPanel(async ({ relay, page, conns }) => {
    const name = '<img src=x onerror=window.p=1><b>B</b>&';
    const h = await hostGame(relay.port, { info: `name=${name}` });
    conns.push(h);
    await page.locator('#games tr').first().waitFor({ timeout: oneRefresh });
    await until(async () => (await cells(page))[1] !== '');
    assert.equal((await cells(page))[1], name);
    assert.equal(await page.locator('#games img, #games b').count(), 0);
    assert.equal(await page.evaluate(() => window.p), undefined);
  });
});

// Status objects the relay cannot produce on its own here (no router check
// runs), served to the page in place of the real reply.
test('address line, LAN line, icon and cells follow the status fields', async () => {
  const base = {
    bytes: 0, cgnat: false, checking: false, forwarded: false, games: [], gamesTotal: 0, joinsTotal: 0,
    lanIp: '', log: [], players: 0, port: 47620, publicIp: '', status: 'x', uptime: 0,
  };
  const row = { code: 'ABC-DEF', host: '203.0.113.x', age: 3600, players: 1, listed: true, name: '',
    dedicated: false, locked: true, joined: 0, bytes: 1048575, idle: 4 };
  const cases = [
    [{ publicIp: '198.51.100.7', lanIp: '192.168.1.20', forwarded: true }, '198.51.100.7', 'Phones on your own Wi-Fi can also use 192.168.1.20', 'ok', '\u2713'],
    [{ publicIp: '198.51.100.7', lanIp: '192.168.1.20', port: 47630 }, '198.51.100.7:47630', 'Phones on your own Wi-Fi can also use 192.168.1.20:47630', 'warn', '!'],
    [{ checking: true, cgnat: true }, '\u2026', '', 'wait', '\u2026'],
    [{ cgnat: true, forwarded: true }, 'not known yet', '', 'bad', '!'],
    [{ lanIp: '192.168.1.20', port: 47630 }, 'not known yet', 'Phones on your own Wi-Fi can use 192.168.1.20:47630', 'warn', '!'],
    [{ lanIp: '192.168.1.20', checking: true }, '\u2026', 'Phones on your own Wi-Fi can use 192.168.1.20', 'wait', '\u2026'],
  ];
  await withPanel(async ({ page }) => {
    let next = base;
    await page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(next) }));
    const refreshNow = () => page.evaluate(() => tick());
    for (const [fields, addr, lan, icon, glyph] of cases) {
      next = { ...base, ...fields, status: `case ${addr}` };
      await refreshNow();
      const what = JSON.stringify(fields);
      assert.equal(await text(page, '#addr'), addr, what);
      assert.equal(await text(page, '#lan'), lan, what);
      assert.equal(await page.locator('#netIcon').getAttribute('class'), `icon ${icon}`, what);
      assert.equal(await text(page, '#netIcon'), glyph, what);
      assert.equal(await text(page, '#netText'), `case ${addr}`, what);
      // An address is offered to copy only when there is one; without it,
      // once the check is over, the page says where to find it.
      const known = !!fields.publicIp;
      assert.equal(await page.locator('#copy').isVisible(), known, what);
      assert.equal(await page.locator('#addrHelp').isVisible(), !known && !fields.checking, what);
      if (!known && !fields.checking) {
        assert.match(await text(page, '#addrHelp'), /^The relay couldn\u2019t learn this computer\u2019s public address\. Your router\u2019s settings page shows it/, what);
      }
    }

    const rows = [
      [row, ' \u00b7 public \u00b7 password', '1 (host)', '1h 0m', '1024.0 KB', 'now'],
      [{ ...row, name: 'N', listed: false, dedicated: true, locked: false, players: 2, idle: 5 }, 'N \u00b7 dedicated', '2', '1h 0m', '1024.0 KB', '5s ago'],
      [{ ...row, name: 'M', listed: false, locked: false, players: 4, idle: 65, age: 59, bytes: 1073741824 }, 'M', '4', '59s', '1.00 GB', '1m ago'],
    ];
    next = { ...base, publicIp: '198.51.100.7', uptime: 172800, port: 47630, bytes: 1536, gamesTotal: 9, games: rows.map((r) => r[0]), log: ['b', 'a'] };
    await refreshNow();
    assert.equal(await text(page, '#runText'), 'Running \u00b7 2d 0h \u00b7 port 47630');
    for (let i = 0; i < rows.length; i++) {
      const c = await cells(page, i);
      assert.deepEqual(c.slice(1, 2).concat(c.slice(3, 7)), rows[i].slice(1), `row ${i}`);
    }
    assert.equal(await text(page, '#sGames'), '3');
    assert.equal(await text(page, '#sPlayers'), '7');  // hosts count here
    assert.equal(await text(page, '#sData'), '1.5 KB');
    assert.equal(await text(page, '#sTotal'), '9');
    assert.equal(await text(page, '#log'), 'b\na');

    // A reply that is not JSON, or JSON that is no status, is a failed
    // refresh; a 401 is a relay that no longer knows this browser. Either
    // way the last figures stay, greyed, and one line says what to do.
    for (const [status, body, badge, line] of [
      [500, 'oops\n', 'Relay stopped', downDesktop],
      [200, 'null', 'Relay stopped', downDesktop],
      [200, '{}', 'Relay stopped', downDesktop],
      [401, 'sign in first\n', 'Signed out', 'You are signed out (the relay restarted, or your sign-in ended after seven days). Reload this page to sign in again.'],
    ]) {
      await page.unroute('**/api/status');
      await page.route('**/api/status', (route) => route.fulfill({ status, contentType: 'text/plain', body }));
      await refreshNow();
      assert.equal(await text(page, '#runText'), badge, body);
      assert.equal((await staleState(page)).down, line, body);
      assert.equal(await page.locator('#games tr').count(), 3, body);
      assert.equal(await text(page, '#addr'), '198.51.100.7:47630', body);
    }
  }, undefined, { fakeClock: true });
});

async function layout(page) {
  return page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    return {
      cards: [...document.querySelectorAll('.top > section')].map(box),
      stats: [...document.querySelectorAll('.stats > div')].map(box),
      addrFont: getComputedStyle(document.getElementById('addr')).fontSize,
      pageWidth: document.documentElement.scrollWidth,
    };
  });
}

test('wide layout: cards side by side, counters in one row', async () => {
  await withPanel(async ({ page }) => {
    await givePublicAddress(page);
    const l = await layout(page);
    assert.equal(l.cards[0].top, l.cards[1].top);
    assert.ok(l.cards[1].left > l.cards[0].right);
    const ratio = l.cards[0].width / l.cards[1].width;
    assert.ok(ratio > 1.2 && ratio < 1.4, `ratio ${ratio}`);
    assert.equal(new Set(l.stats.map((b) => b.top)).size, 1);
    assert.equal(l.addrFont, '28px');
    assert.ok(l.cards[1].right - l.cards[0].left <= 980);
  }, { width: 1280, height: 900 });
});

test('at 720 px the cards stack and the counters form two rows of two', async () => {
  await withPanel(async ({ page }) => {
    await givePublicAddress(page);
    const l = await layout(page);
    assert.equal(l.cards[0].left, l.cards[1].left);
    assert.ok(l.cards[1].top >= l.cards[0].bottom);
    const rows = [...new Set(l.stats.map((b) => b.top))];
    assert.equal(rows.length, 2);
    assert.equal(l.stats.filter((b) => b.top === rows[0]).length, 2);
    assert.equal(l.addrFont, '22px');
    assert.ok(l.pageWidth <= 720);
  }, { width: 720, height: 900 });
});

test('screenshots at 1280 and 390 px', async () => {
  mkdirSync(artifacts, { recursive: true });
  for (const width of [1280, 390]) {
    await withPanel(async ({ relay, page, conns }) => {
      const a = await hostGame(relay.port, { listed: true, info: 'name=Friday night\tlocked=1' });
      const b = await hostGame(relay.port, { info: 'name=Co-op campaign\tdedicated=1' });
      conns.push(a, b);
      const p = await joinGame(relay.port, a);
      conns.push(p.joiner, p.data);
      p.joiner.send('y'.repeat(150000));
      await until(async () => (await page.locator('#games tr').count()) === 2 && (await cells(page))[3] === '2');
      const l = await layout(page);
      assert.ok(l.pageWidth <= width, `page is ${l.pageWidth} px wide`);
      await page.screenshot({ path: path.join(artifacts, `panel-${width}.png`), fullPage: true });
    }, { width, height: 900 });
  }
});

// Server mode: the sign-in page and, after signing in, the panel page, both
// under their content policies, with the certificate's fingerprint shown as
// it was logged. Server mode's reachability check talks to the outside, so
// this runs only inside the network namespace of run.sh.
test('sign-in page and panel page over HTTPS keep their content policies', { skip: !process.env.PANEL_NETNS && 'not in a network namespace' }, async () => {
  const relay = await startServerRelay(await freePortPair(), 'correct-horse-battery');
  const context = await browser.newContext({ viewport: { width: 390, height: 800 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const violations = await watchPolicy(page);
  try {
    const reply = await page.goto(relay.url);
    assert.equal(reply.status(), 200);
    assert.match(reply.headers()['content-security-policy'], /^default-src 'none'; style-src 'sha256-/);
    const logged = relay.output().match(/Panel certificate SHA-256 fingerprint: [0-9A-F:]{95}/);
    assert.ok(logged, relay.output());
    assert.equal(await page.locator('.cert').textContent(), logged[0]);
    await page.fill('#password', 'correct-horse-battery');
    await Promise.all([page.waitForURL(relay.url), page.click('button[type=submit]')]);
    await page.locator('#runText', { hasText: 'Running \u00b7' }).waitFor({ timeout: oneRefresh });
    // No way out here, so no public address: the server's owner is told
    // where to find it, and nothing is offered to copy.
    await page.locator('#addr', { hasText: /^not known yet$/ }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '#addrHelp'),
      'The relay couldn\u2019t learn this server\u2019s public address. Your cloud provider\u2019s console shows it, or run on the server: curl -4 https://ifconfig.me');
    assert.ok(await page.locator('#copy').isHidden());

    // Stopped, the page says how the service comes back; back, the relay
    // has forgotten the session, and the page says to sign in again.
    await relay.stop();
    await page.locator('#runText', { hasText: /^Relay stopped$/ }).waitFor({ timeout: oneRefresh });
    assert.match((await staleState(page)).down, /^The relay is not answering, .*sudo systemctl restart vantorel-relay$/);
    const again = await startServerRelay(relay.port, 'correct-horse-battery');
    try {
      await page.locator('#runText', { hasText: /^Signed out$/ }).waitFor({ timeout: oneRefresh });
      assert.match((await staleState(page)).down, /^You are signed out .*Reload this page to sign in again\.$/);
    } finally {
      await again.stop();
    }
    assert.deepEqual(violations, [], 'a page broke its content policy');
  } finally {
    await context.close();
    await relay.stop();
  }
});

// A page of another site that the owner visits posts wrong passwords to
// the panel's sign-in from the owner's own browser, in the three ways a
// page can (a form into a frame, fetch without CORS, a form in a sandboxed
// frame whose origin is "null"), more often than a lockout needs. Each is
// refused with 403 and none counts: the owner then signs in, by the
// panel's IP address and by its name.
test('wrong passwords posted by another site neither count nor lock the owner out', { skip: !process.env.PANEL_NETNS && 'not in a network namespace' }, async () => {
  const password = 'correct-horse-battery';
  const relay = await startServerRelay(await freePortPair(), password);
  const login = `${relay.url}login`;
  const evil = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>A game review</title><iframe name="sink"></iframe>');
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.2', resolve));
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const answers = [];
  context.on('response', (r) => { if (r.url() === login) answers.push(r.status()); });
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.2:${evil.address().port}/`);
    const tries = 10;  // the ninth wrong password from an address would lock it out
    await page.evaluate(async ({ login, tries }) => {
      const sink = document.querySelector('iframe[name=sink]');
      for (let i = 0; i < tries; i++) {
        const f = document.createElement('form');
        f.method = 'post';
        f.action = login;
        f.target = 'sink';
        const p = document.createElement('input');
        p.name = 'password';
        p.value = `guess-${i}`;
        f.append(p);
        document.body.append(f);
        const loaded = new Promise((resolve) => sink.addEventListener('load', resolve, { once: true }));
        f.submit();
        await loaded;
        f.remove();
        await fetch(login, { method: 'POST', mode: 'no-cors', credentials: 'include', body: new URLSearchParams({ password: `fetch-${i}` }) });
      }
      // Loaded twice: its own document, then the answer to its post.
      const boxed = document.createElement('iframe');
      boxed.sandbox = 'allow-forms allow-scripts';
      boxed.srcdoc = `<form method="post" action="${login}"><input name="password" value="boxed"></form>` +
        '<script>onload = () => document.forms[0].submit()<' + '/script>';
      let loads = 0;
      const answered = new Promise((resolve) => boxed.addEventListener('load', () => { if (++loads === 2) resolve(); }));
      document.body.append(boxed);
      await answered;
    }, { login, tries });
    // A bound, not a pace: the last answer can be slow on a busy machine.
    await until(async () => answers.length >= 2 * tries + 1, 15000);
    assert.equal(answers.length, 2 * tries + 1, `answers: ${answers}`);
    assert.ok(answers.every((s) => s === 403), `answers: ${answers}`);
    assert.doesNotMatch(relay.output(), /wrong password/, 'a cross-site post was counted as a wrong password');

    // The owner, by IP address and by name, in the browser that made them.
    for (const url of [relay.url, relay.url.replace('127.0.0.1', 'localhost')]) {
      const owner = await context.newPage();
      const reply = await owner.goto(url);
      assert.equal(reply.status(), 200, url);
      await owner.fill('#password', password);
      await Promise.all([owner.waitForURL(url), owner.click('button[type=submit]')]);
      await owner.locator('#runText', { hasText: 'Running \u00b7' }).waitFor({ timeout: oneRefresh });
      await owner.close();
    }
    assert.equal((relay.output().match(/Panel: signed in from /g) || []).length, 2, relay.output());
  } finally {
    await context.close();
    evil.close();
    await relay.stop();
  }
});

// At 1280 px two ordinary games and one with a 40-character name fit the
// table in its card. At 390 px each game is a card of its own: every field
// of every game, named, and its Close button lie inside the screen and take
// a click, with nothing to scroll sideways.
test('the games table fits its card at 1280 px, and each game is a card at 390 px', async () => {
  const base = {
    bytes: 0, cgnat: false, checking: false, forwarded: false, gamesTotal: 3, joinsTotal: 0,
    lanIp: '', log: [], players: 0, port: 47620, publicIp: '198.51.100.7', status: 'x', uptime: 0,
  };
  const game = { host: '2001:db8:85a3\u2026', age: 172799, players: 4, listed: false, name: '', dedicated: false, locked: false,
    joined: 9, bytes: 1073741823, idle: 3599 };
  const games = [
    { ...game, code: 'ABC-DEF', name: 'Saturday night crew', listed: true, dedicated: true },
    { ...game, code: 'GHJ-KMN', name: 'Quick match', locked: true, players: 1, idle: 0 },
    { ...game, code: 'PQR-STU', name: 'W'.repeat(20) + ' ' + 'W'.repeat(19), listed: true, dedicated: true, locked: true },
  ];
  const heads = ['Code', 'Game', 'Host from', 'Players', 'Running', 'Data', 'Last activity'];
  for (const width of [1280, 390]) {
    await withPanel(async ({ page }) => {
      await page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...base, games }) }));
      await page.evaluate(() => tick());
      assert.equal(await page.locator('#games tr').count(), 3);
      const shape = await page.evaluate(() => {
        const s = document.querySelector('.games .scroll');
        return {
          scrollWidth: s.scrollWidth, clientWidth: s.clientWidth, pageWidth: document.documentElement.scrollWidth,
          table: getComputedStyle(s.querySelector('table')).display, headVisible: s.querySelector('thead').getBoundingClientRect().height > 0,
        };
      });
      assert.ok(shape.scrollWidth <= shape.clientWidth, `games ${shape.scrollWidth} px in ${shape.clientWidth} px`);
      assert.ok(shape.pageWidth <= width, `page ${shape.pageWidth} px wide`);
      assert.equal(shape.table, width >= 1280 ? 'table' : 'block');
      assert.equal(shape.headVisible, width >= 1280, 'column heads');
      for (let r = 0; r < games.length; r++) {
        const tds = page.locator('#games tr').nth(r).locator('td');
        assert.equal(await tds.count(), 8);
        for (let i = 0; i < 8; i++) {
          const td = tds.nth(i);
          await td.scrollIntoViewIfNeeded();
          const f = await td.evaluate((e) => {
            const b = e.getBoundingClientRect();
            return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, w: innerWidth, h: innerHeight,
              label: getComputedStyle(e, '::before').content };
          });
          const inside = f.left >= -0.5 && f.right <= f.w + 0.5 && f.top >= -0.5 && f.bottom <= f.h + 0.5 && f.right > f.left;
          assert.ok(inside, `game ${r} field ${i} at ${width} px: ${JSON.stringify(f)}`);
          // On a card each field carries its column's name.
          if (width < 1280 && i < 7) assert.equal(f.label, JSON.stringify(heads[i]), `game ${r} field ${i}`);
        }
        // The Close button is the one element at its centre, and takes a click.
        const b = tds.nth(7).locator('button.danger');
        await b.scrollIntoViewIfNeeded();
        const hit = await b.evaluate((e) => {
          const r = e.getBoundingClientRect();
          const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          return { own: at === e, inside: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
        });
        assert.ok(hit.own && hit.inside, `Close ${r} at ${width} px: ${JSON.stringify(hit)}`);
        await b.click({ trial: true, timeout: 2000 });
      }
      // A long name keeps its whole text, on the page or in its title.
      const nameCell = page.locator('#games tr').nth(2).locator('td').nth(1);
      const shownWhole = await nameCell.evaluate((e) => e.scrollWidth <= e.clientWidth || e.title === e.textContent);
      assert.ok(shownWhole, 'a long name is cut without its title');
      await page.screenshot({ path: path.join(artifacts, `games-${width}.png`), fullPage: true });
    }, { width, height: 900 }, { fakeClock: true });
  }
});

// The chart's two lines as drawn: their points, last value and peak.
async function chartState(page) {
  return page.evaluate(() => {
    const series = (id) => {
      const pts = document.querySelector(`#${id} .line`).getAttribute('points') || '';
      const xy = pts ? pts.split(' ').map((p) => p.split(',').map(Number)) : [];
      return { n: xy.length, lastX: xy.length ? xy[xy.length - 1][0] : null, now: document.getElementById(id + 'Now').textContent,
        peak: document.getElementById(id + 'Peak').textContent };
    };
    return { players: series('cPlayers'), bytes: series('cBytes') };
  });
}

test('the chart draws the last seconds, follows players and bytes, and a later page sees the past', async () => {
  await withPanel(async ({ relay, context, page, conns }) => {
    let c = await until(async () => { const v = await chartState(page); return v.players.n > 0 && v; }, 5000);
    assert.ok(c, 'no sample drawn');
    assert.equal(c.players.lastX, 899, 'the newest second is not at the right edge');
    assert.equal(c.players.now, '0');
    assert.equal(c.bytes.now, '0 B/s');

    // A game with two players whose bytes keep coming.
    const h = await hostGame(relay.port);
    conns.push(h);
    for (let i = 0; i < 2; i++) {
      const p = await joinGame(relay.port, h);
      conns.push(p.joiner, p.data);
    }
    const pump = setInterval(() => conns[1].send('z'.repeat(20000)), 100);
    try {
      c = await until(async () => {
        const v = await chartState(page);
        return v.players.now === '3' && v.bytes.now.endsWith('KB/s') && v;
      }, 3 * oneRefresh);
      assert.ok(c, `the chart did not follow: ${JSON.stringify(await chartState(page))}`);
    } finally {
      clearInterval(pump);
    }
    // The line counts the host as the counter does, and peaks show.
    assert.equal(await text(page, '#sPlayers'), '3');
    assert.equal(c.players.peak, 'peak 3');
    assert.match(c.bytes.peak, /^peak \d+(\.\d)? KB\/s$/);
    const n = c.players.n;
    assert.ok(await until(async () => (await chartState(page)).players.n > n, oneRefresh), 'the chart stopped');

    // A page opened now draws the samples of the seconds before it.
    const later = await context.newPage();
    await later.goto(relay.url);
    const seen = await until(async () => { const v = await chartState(later); return v.players.n >= n && v; }, oneRefresh);
    assert.ok(seen, 'a later page did not get the past');
    assert.equal(seen.players.peak, 'peak 3');
    await later.close();
  });
});

// A full quarter of an hour with the widest values the page can show last.
function fullHistory() {
  const players = [], bytes = [];
  for (let i = 0; i < 900; i++) {
    players.push(Math.round(4000 + 3000 * Math.sin(i / 90) + (i % 7) * 50));
    bytes.push(Math.round(1.5e6 + 1.2e6 * Math.sin(i / 40) + (i % 11) * 20000));
  }
  players[899] = 10000;     // every game full
  bytes[899] = 1048575;     // "1024.0 KB/s", the longest text of size()
  return { bytes, players, step: 1 };
}

test('the chart fits at 1280 and 390 px with its values beside the lines', async () => {
  mkdirSync(artifacts, { recursive: true });
  const history = JSON.stringify(fullHistory());
  for (const width of [1280, 390]) {
    await withPanel(async ({ page }) => {
      await page.route('**/api/history', (route) => route.fulfill({ contentType: 'application/json', body: history }));
      await until(async () => (await chartState(page)).players.n === 900, 2 * oneRefresh);
      const c = await chartState(page);
      assert.deepEqual([c.players.now, c.bytes.now], ['10000', '1024.0 KB/s']);
      assert.equal(c.players.lastX, 899);
      const shape = await page.evaluate(() => {
        const box = (e) => e.getBoundingClientRect();
        const card = document.querySelector('.chart');
        return {
          card: box(card), pageWidth: document.documentElement.scrollWidth, cardOverflow: card.scrollWidth - card.clientWidth,
          rows: ['cPlayers', 'cBytes'].map((id) => {
            const now = document.getElementById(id + 'Now');
            return { svg: box(document.getElementById(id)), now: box(now), nowFits: now.scrollWidth <= now.clientWidth,
              lineHeight: parseFloat(getComputedStyle(now).lineHeight), label: box(document.getElementById(id + 'Peak')),
              text: now.textContent };
          }),
        };
      });
      assert.ok(shape.pageWidth <= width, `page ${shape.pageWidth} px wide`);
      assert.ok(shape.cardOverflow <= 0, `the chart overflows its card by ${shape.cardOverflow} px`);
      for (const r of shape.rows) {
        const where = `${r.text} at ${width} px: ${JSON.stringify(r)}`;
        assert.ok(r.svg.width >= (width >= 1280 ? 600 : 150), `line too narrow, ${where}`);
        assert.ok(r.svg.height >= 40, `line too low, ${where}`);
        // The value now sits beside its line, on its row, on one line of
        // text, inside the card.
        assert.ok(r.now.left >= r.svg.right && r.now.right <= shape.card.right + 0.5, `value not beside, ${where}`);
        assert.ok(r.now.top < r.svg.bottom && r.now.bottom > r.svg.top, `value not on its line's row, ${where}`);
        assert.ok(r.nowFits && r.now.height < 1.5 * r.lineHeight, `value cut or wrapped, ${where}`);
        assert.ok(r.label.right <= shape.card.right + 0.5, `peak outside the card, ${where}`);
      }
      await page.locator('.chart').screenshot({ path: path.join(artifacts, `chart-${width}.png`) });
    }, { width, height: 900 });
  }
});

test('a relay of a fleet shows its fleet in one line, and a lone relay none', async () => {
  await withPanel(async ({ page }) => {
    assert.ok(await page.locator('#fleet').isHidden());
    // The status of a relay of a fleet, as the relay would send it.
    let fleet = { node: '10.0.0.11:47620', reachable: true,
                  relays: [{ name: '10.0.0.11:47620', rooms: 3 }, { name: '10.0.0.12:47620', rooms: 1 }, { name: '<b>x</b>:1', rooms: 0 }] };
    await page.route('**/api/status', async (route) => {
      const r = await route.fetch();
      route.fulfill({ response: r, json: { ...(await r.json()), fleet } });
    });
    const line = 'Fleet: this relay is 10.0.0.11:47620 \u00b7 3 relays: 10.0.0.11:47620 3 games, 10.0.0.12:47620 1 game, <b>x</b>:1 0 games';
    assert.ok(await until(async () => (await text(page, '#fleet')) === line), await text(page, '#fleet'));
    assert.equal(await page.locator('#fleet b').count(), 0, 'a name became markup');
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'fleet.png'), fullPage: true });
    fleet = { ...fleet, reachable: false, relays: [fleet.relays[0]] };
    assert.ok(await until(async () => (await text(page, '#fleet')) ===
      'Fleet: this relay is 10.0.0.11:47620 (directory out of reach) \u00b7 1 relay: 10.0.0.11:47620 3 games'));
  });
});
