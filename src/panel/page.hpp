// The panel page: one self-contained document with its style and script
// inline and nothing loaded from elsewhere. It polls /api/status every two
// seconds and puts every text in as plain text, never as markup.
#pragma once
#include <string_view>

namespace panel {

// A raw string, so backslashes reach the browser as typed; the text may not contain the closing
// sequence. In the script, tick fetches the status, checks its shape, then draw runs the functions
// in parts and ends with setLive(true). An exception in a synchronous part, such as from a missing
// element id, shows the relay as stopped. drawChart fetches its samples separately and handles its
// own failures. The entries of columns must keep the order of the cells in row, because cell picks
// a label by the number of cells already added.
inline constexpr std::string_view page = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantorel Relay</title>
<style>
:root {
  --bg: #070b16; --card: #0e1526; --line: #1f2a44; --text: #e8eef8; --dim: #8a97b3;
  --blue: #5aa8ff; --good: #6fdc8c; --warn: #ffc857; --bad: #ff6b6b;
  --mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace;
}
* { box-sizing: border-box; }
html { background: var(--bg); }
body {
  margin: 0; min-height: 100vh; color: var(--text);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  background: radial-gradient(ellipse 720px 520px at 100% 0%, rgba(90, 168, 255, 0.13), transparent 70%) no-repeat, var(--bg);
}
main { max-width: 980px; margin: 0 auto; padding: 28px 20px 44px; }
header { display: flex; align-items: center; flex-wrap: wrap; gap: 14px; margin-bottom: 22px; }
h1 { margin: 0; font-size: 24px; font-weight: 700; letter-spacing: -0.01em; }
.pill {
  display: inline-flex; align-items: center; gap: 8px; padding: 5px 13px 5px 11px;
  border: 1px solid var(--line); border-radius: 999px; background: var(--card); color: var(--dim); font-size: 13px;
}
.dot { width: 9px; height: 9px; border-radius: 50%; background: var(--good); box-shadow: 0 0 0 3px rgba(111, 220, 140, 0.16), 0 0 10px rgba(111, 220, 140, 0.7); }
.ver { margin-left: auto; color: var(--dim); font-family: var(--mono); font-size: 12px; }
.dot.stopped { background: var(--bad); box-shadow: 0 0 0 3px rgba(255, 107, 107, 0.16), 0 0 10px rgba(255, 107, 107, 0.7); }
.down {
  margin: 0 0 16px; padding: 12px 16px; border: 1px solid #5e222b; border-radius: 12px;
  background: #2a1117; color: #ffd2d2; font-weight: 600;
}
/* What the page shows of the status while it cannot reach the relay: how
   things were, greyed, with its buttons off. Every part that shows the
   status carries the class live. */
.stale .live { opacity: 0.45; filter: grayscale(1); }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 14px; padding: 18px 20px; }
.top { display: grid; grid-template-columns: 1.3fr 1fr; gap: 16px; margin-bottom: 16px; }
.title { margin: 0 0 12px; color: var(--dim); font-size: 12px; font-weight: 600; letter-spacing: 0.12em; text-transform: uppercase; }
.hint { margin: 0 0 4px; color: var(--dim); font-size: 14px; }
#fleet { margin: 0 2px 16px; }
.addr { margin: 2px 0 14px; font-family: var(--mono); font-size: 28px; font-weight: 600; line-height: 1.25; word-break: break-all; }
.addr.unknown { margin-bottom: 6px; font-family: inherit; font-size: 20px; color: var(--dim); word-break: normal; }
.help { margin: 0 0 14px; color: var(--dim); font-size: 13.5px; overflow-wrap: anywhere; }
.help code { color: var(--text); font-family: var(--mono); font-size: 12.5px; }
.row { display: flex; align-items: center; flex-wrap: wrap; gap: 12px; }
.lan { color: var(--dim); font-size: 12.5px; }
button {
  font: inherit; font-size: 13px; font-weight: 600; color: var(--text); cursor: pointer;
  background: #17213a; border: 1px solid #2a3858; border-radius: 8px; padding: 6px 14px;
}
button:hover { background: #1f2c4b; }
button:disabled { cursor: default; opacity: 0.6; }
button.danger { color: #ffd2d2; background: #3a151b; border-color: #5e222b; padding: 4px 12px; }
button.danger:hover { background: #4e1b23; }
.net { display: flex; align-items: flex-start; gap: 12px; margin-bottom: 16px; }
.icon {
  flex: none; display: flex; align-items: center; justify-content: center; width: 30px; height: 30px;
  border-radius: 50%; color: #070b16; font-size: 16px; font-weight: 800;
}
.icon.wait { background: #3b465f; color: var(--text); }
.icon.ok { background: var(--good); }
.icon.warn { background: var(--warn); }
.icon.bad { background: var(--bad); }
#netText { padding-top: 4px; }
.stats { display: grid; grid-template-columns: repeat(4, 1fr); gap: 16px; margin-bottom: 16px; }
.stat b { display: block; font-size: 28px; font-weight: 700; line-height: 1.2; }
.stat span { color: var(--dim); font-size: 11.5px; font-weight: 600; letter-spacing: 0.1em; text-transform: uppercase; }
/* The last 15 minutes: one line a series, the newest second at the right
   edge and the value now beside it. */
.chart { margin-bottom: 16px; }
.series { display: grid; grid-template-columns: minmax(0, 1fr) 9em; align-items: center; gap: 4px 14px; }
.series + .series { margin-top: 12px; }
.series .label { grid-column: 1 / -1; display: flex; justify-content: space-between; gap: 10px; color: var(--dim); font-size: 12.5px; }
.series svg { display: block; width: 100%; height: 64px; background: #0a1120; border: 1px solid var(--line); border-radius: 8px; }
.series .line { fill: none; stroke-width: 2px; stroke-linejoin: round; vector-effect: non-scaling-stroke; }
.series .area { stroke: none; opacity: 0.16; }
.players .line { stroke: var(--good); }
.players .area { fill: var(--good); }
.bytes .line { stroke: var(--blue); }
.bytes .area { fill: var(--blue); }
.series .now { font-size: 20px; font-weight: 700; line-height: 1.2; text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
.axis { margin-top: 4px; }
.axis .ticks { display: flex; justify-content: space-between; color: var(--dim); font-size: 11.5px; }
.games { margin-bottom: 16px; }
.scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; font-size: 14px; }
th {
  padding: 0 10px 8px; text-align: left; white-space: nowrap; color: var(--dim);
  font-size: 11.5px; font-weight: 600; letter-spacing: 0.08em; text-transform: uppercase;
}
td { padding: 9px 10px; border-top: 1px solid var(--line); white-space: nowrap; }
td.code { font-family: var(--mono); font-weight: 700; color: var(--blue); }
td.name { white-space: normal; overflow-wrap: anywhere; min-width: 10em; }
td:last-child { text-align: right; }
.empty { margin: 0; padding: 14px 10px 4px; border-top: 1px solid var(--line); color: var(--dim); }
/* Narrow screens: each game is a card of its own with every field named,
   and nothing to scroll sideways. */
@media (max-width: 940px) {
  .games table, .games tbody, .games tr, .games td { display: block; }
  .games thead { display: none; }
  .games tr { display: grid; grid-template-columns: 1fr 1fr; gap: 8px 14px; padding: 12px 2px; border-top: 1px solid var(--line); }
  .games td { padding: 0; border: 0; white-space: normal; overflow-wrap: anywhere; min-width: 0; }
  .games td::before {
    content: attr(data-label); display: block; color: var(--dim);
    font-size: 11px; font-weight: 600; letter-spacing: 0.08em; text-transform: uppercase;
  }
  .games td.name { grid-column: 1 / -1; min-width: 0; }
  .games td:last-child { grid-column: 1 / -1; text-align: left; }
  .games td:last-child::before { content: none; }
  .games td:last-child button { width: 100%; padding: 8px 12px; }
}
.log {
  margin: 0; min-height: 3.2em; max-height: 260px; overflow: auto; padding: 10px 12px;
  background: #0a1120; border: 1px solid var(--line); border-radius: 8px; color: #c7d1e4;
  font-family: var(--mono); font-size: 12.5px; line-height: 1.5; white-space: pre-wrap; overflow-wrap: anywhere;
}
@media (max-width: 720px) {
  main { padding: 20px 14px 32px; }
  .top { grid-template-columns: 1fr; }
  .stats { grid-template-columns: repeat(2, 1fr); gap: 12px; }
  .card { padding: 16px; }
  .stat b { font-size: 22px; }
  .addr { font-size: 22px; }
  .series { grid-template-columns: minmax(0, 1fr) 7.5em; gap: 4px 10px; }
  .series .now { font-size: 16px; }
}
</style>
</head>
<body>
<main>
<header>
  <h1>Vantorel Relay</h1>
  <span class="pill" id="run"><span class="dot" id="dot"></span><span id="runText">Running</span></span>
  <span class="ver" id="ver"></span>
</header>
<p class="down" id="down" role="status" hidden></p>
<div class="top">
  <section class="card live">
    <h2 class="title">Tell your friends</h2>
    <p class="hint">In Vantorel: Multi-player &rsaquo; Relay server, type</p>
    <div class="addr" id="addr">&hellip;</div>
    <p class="help" id="addrHelp" hidden></p>
    <div class="row"><button type="button" id="copy" hidden>Copy</button><span class="lan" id="lan"></span></div>
  </section>
  <section class="card live">
    <h2 class="title">Can phones reach the relay?</h2>
    <div class="net"><div class="icon wait" id="netIcon">&hellip;</div><div id="netText">Checking your router&hellip;</div></div>
    <button type="button" id="recheck">Check again</button>
  </section>
</div>
<div class="stats live">
  <div class="card stat"><b id="sGames">0</b><span>Games now</span></div>
  <div class="card stat"><b id="sPlayers">0</b><span>Players now</span></div>
  <div class="card stat"><b id="sData">0 KB</b><span>Data relayed</span></div>
  <div class="card stat"><b id="sTotal">0</b><span>Games since start</span></div>
</div>
<p class="hint live" id="fleet" hidden></p>
<section class="card chart live">
  <h2 class="title">Last 15 minutes</h2>
  <div class="series players">
    <div class="label"><span>Players</span><span id="cPlayersPeak"></span></div>
    <svg id="cPlayers" viewBox="0 0 900 100" preserveAspectRatio="none" role="img" aria-label="Players over the last 15 minutes"><polygon class="area"/><polyline class="line"/></svg>
    <b class="now" id="cPlayersNow">0</b>
  </div>
  <div class="series bytes">
    <div class="label"><span>Data relayed a second</span><span id="cBytesPeak"></span></div>
    <svg id="cBytes" viewBox="0 0 900 100" preserveAspectRatio="none" role="img" aria-label="Data relayed a second over the last 15 minutes"><polygon class="area"/><polyline class="line"/></svg>
    <b class="now" id="cBytesNow">0 B/s</b>
  </div>
  <div class="series axis"><div class="ticks"><span>15 min ago</span><span>now</span></div></div>
</section>
<section class="card games live">
  <h2 class="title">Games running</h2>
  <div class="scroll">
    <table>
      <thead><tr><th>Code</th><th>Game</th><th>Host from</th><th>Players</th><th>Running</th><th>Data</th><th>Last activity</th><th></th></tr></thead>
      <tbody id="games"></tbody>
    </table>
  </div>
  <p class="empty" id="empty">No games right now. When someone hosts with this relay, their game shows up here.</p>
</section>
<section class="card">
  <h2 class="title">Log</h2>
  <pre class="log" id="log"></pre>
</section>
</main>
<script>
'use strict';
const $ = (id) => document.getElementById(id);
const sep = ' \u00b7 ';
let addrText = '';

// Seconds as 59s, 59m, 47h 59m, 2d 0h.
function dur(s) {
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm';
  const h = Math.floor(m / 60);
  if (h < 48) return h + 'h ' + (m % 60) + 'm';
  return Math.floor(h / 24) + 'd ' + (h % 24) + 'h';
}

// Bytes in powers of 1024, rounded to the nearest, halves up.
function size(b) {
  const fixed = (x, d) => (Math.round(x * 10 ** d) / 10 ** d).toFixed(d);
  if (b < 1024) return b + ' B';
  if (b < 1048576) return fixed(b / 1024, 1) + ' KB';
  if (b < 1073741824) return fixed(b / 1048576, 1) + ' MB';
  return fixed(b / 1073741824, 2) + ' GB';
}

// The head of each column, which names the field on a narrow screen.
const columns = ['Code', 'Game', 'Host from', 'Players', 'Running', 'Data', 'Last activity', ''];

function cell(tr, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  td.dataset.label = columns[tr.children.length];
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}

function gameText(g) {
  let t = g.name || '';
  if (g.listed) t += sep + 'public';
  if (g.dedicated) t += sep + 'dedicated';
  if (g.locked) t += sep + 'password';
  return t;
}

function row(g) {
  const tr = document.createElement('tr');
  cell(tr, g.code, 'code');
  cell(tr, gameText(g), 'name');
  cell(tr, g.host);
  cell(tr, g.players === 1 ? '1 (host)' : String(g.players));
  cell(tr, dur(g.age));
  cell(tr, size(g.bytes));
  cell(tr, g.idle < 5 ? 'now' : dur(g.idle) + ' ago');
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'danger';
  b.textContent = 'Close';
  b.addEventListener('click', () => closeGame(g.code));
  cell(tr, '').appendChild(b);
  return tr;
}

// The server-mode panel comes over HTTPS, the desktop one over plain HTTP
// on this computer: the two are told what to do in their own words.
const onServer = location.protocol === 'https:';
const unknownHelp = onServer
  ? ['The relay couldn\u2019t learn this server\u2019s public address. Your cloud provider\u2019s console shows it, or run on the server: ', 'curl -4 https://ifconfig.me']
  : ['The relay couldn\u2019t learn this computer\u2019s public address. Your router\u2019s settings page shows it (as its internet or WAN address), or a what-is-my-IP website opened on this computer.'];
const downText = onServer
  ? 'The relay is not answering, so this page shows how things were. It starts again by itself within seconds; if it stays away, run on the server: sudo systemctl restart vantorel-relay'
  : 'The relay is not running, so this page shows how things were. Start VantorelRelay again to bring it back: this page follows by itself.';
const signedOutText = 'You are signed out (the relay restarted, or your sign-in ended after seven days). Reload this page to sign in again.';

// Live or not: while the relay cannot be reached, every part that shows
// the status stays as it was, greyed, with its buttons off, and one line
// says why and what to do.
function setLive(live, badge, why) {
  document.body.classList.toggle('stale', !live);
  $('down').hidden = live;
  $('down').textContent = live ? '' : why;
  for (const b of document.querySelectorAll('.live button')) b.disabled = !live;
  if (!live) {
    $('dot').classList.add('stopped');
    $('runText').textContent = badge;
  }
}

function drawRun(d) {
  $('dot').classList.remove('stopped');
  $('runText').textContent = 'Running' + sep + dur(d.uptime) + sep + 'port ' + d.port;
  $('ver').textContent = d.version ? 'VantorelRelay ' + d.version : '';
}

function drawAddress(d) {
  const onPort = d.port !== 47620 ? ':' + d.port : '';
  const known = !!d.publicIp;
  addrText = known ? d.publicIp + onPort : '';
  const addr = $('addr');
  addr.textContent = known ? addrText : d.checking ? '\u2026' : 'not known yet';
  addr.classList.toggle('unknown', !known && !d.checking);
  const help = $('addrHelp');
  help.hidden = known || d.checking;
  help.replaceChildren(unknownHelp[0]);
  if (unknownHelp[1]) {
    const c = document.createElement('code');
    c.textContent = unknownHelp[1];
    help.appendChild(c);
  }
  // Nothing to copy until the address is known.
  $('copy').hidden = !known;
  $('lan').textContent = d.lanIp ? 'Phones on your own Wi-Fi can ' + (known ? 'also ' : '') + 'use ' + d.lanIp + onPort : '';
}

function drawNet(d) {
  const [cls, glyph] = d.checking ? ['wait', '\u2026'] : d.cgnat ? ['bad', '!'] : d.forwarded ? ['ok', '\u2713'] : ['warn', '!'];
  $('netIcon').className = 'icon ' + cls;
  $('netIcon').textContent = glyph;
  $('netText').textContent = d.status;
}

function drawCounters(d) {
  $('sGames').textContent = String(d.games.length);
  $('sPlayers').textContent = String(d.games.reduce((n, g) => n + g.players, 0));
  $('sData').textContent = size(d.bytes);
  $('sTotal').textContent = String(d.gamesTotal);
}

// A relay of a fleet: its name and the relays seen alive, in one line.
function drawFleet(d) {
  const f = d.fleet;
  $('fleet').hidden = !f;
  if (!f) return;
  const relays = f.relays.map(r => r.name + ' ' + r.rooms + (r.rooms === 1 ? ' game' : ' games'));
  $('fleet').textContent = 'Fleet: this relay is ' + f.node + (f.reachable ? '' : ' (directory out of reach)') +
    sep + f.relays.length + (f.relays.length === 1 ? ' relay: ' : ' relays: ') + relays.join(', ');
}

function drawGames(d) {
  $('games').replaceChildren(...d.games.map(row));
  $('empty').hidden = d.games.length > 0;
}

function drawLog(d) {
  $('log').textContent = d.log.join('\n');
}

// The chart of the last 15 minutes, from the relay's own samples (one a
// second, /api/history), so that it shows the past however long the page
// has been open. The newest second is at the right edge; each line is
// scaled to its own peak.
const chartSeconds = 900;

function plot(svg, values, peak) {
  const x0 = chartSeconds - values.length;
  // 100 units high; the line keeps clear of the edges by its width.
  const pts = values.map((v, i) => (x0 + i) + ',' + (97 - (v / peak) * 94).toFixed(1));
  svg.querySelector('.line').setAttribute('points', pts.join(' '));
  const last = x0 + values.length - 1;
  svg.querySelector('.area').setAttribute('points', pts.length ? x0 + ',100 ' + pts.join(' ') + ' ' + last + ',100' : '');
}

function drawSeries(id, values, show) {
  const peak = values.reduce((m, v) => Math.max(m, v), 0);
  plot($(id), values, Math.max(peak, 1));
  $(id + 'Peak').textContent = values.length ? 'peak ' + show(peak) : '';
  $(id + 'Now').textContent = show(values.length ? values[values.length - 1] : 0);
}

let chartAsked = false;

// Asks for the samples at each refresh, one request at a time; a failed or
// odd reply leaves the chart as it was.
async function drawChart() {
  if (chartAsked) return;
  chartAsked = true;
  try {
    const r = await fetch('/api/history', { cache: 'no-store' });
    const h = await r.json();
    if (h && Array.isArray(h.players) && Array.isArray(h.bytes)) {
      drawSeries('cPlayers', h.players, String);
      drawSeries('cBytes', h.bytes, (b) => size(b) + '/s');
    }
  } catch (e) {
  } finally {
    chartAsked = false;
  }
}

// The parts of the page drawn from each status reply, top to bottom.
const parts = [drawRun, drawAddress, drawNet, drawCounters, drawFleet, drawChart, drawGames, drawLog];

function draw(d) {
  for (const p of parts) p(d);
  setLive(true);
}

async function tick() {
  let d;
  try {
    const r = await fetch('/api/status', { cache: 'no-store' });
    // A relay that answers but no longer knows this browser: its sessions
    // end when it restarts.
    if (r.status === 401) {
      setLive(false, 'Signed out', signedOutText);
      return;
    }
    d = await r.json();
  } catch (e) {
    setLive(false, 'Relay stopped', downText);
    return;
  }
  // JSON that is not a status object counts as a failed refresh too, and
  // is caught before anything on the page changes.
  if (!d || typeof d !== 'object' || !Array.isArray(d.games) || !Array.isArray(d.log)) {
    setLive(false, 'Relay stopped', downText);
    return;
  }
  try {
    draw(d);
  } catch (e) {
    setLive(false, 'Relay stopped', downText);
  }
}

function post(path) {
  return fetch(path, { method: 'POST', headers: { 'X-Relay-Panel': '1' } }).catch(() => {});
}

async function closeGame(code) {
  if (!confirm('Close game ' + code + '? Everyone in it is disconnected.')) return;
  await post('/api/close?code=' + encodeURIComponent(code));
  tick();
}

let copyTimer = 0;
$('copy').addEventListener('click', () => {
  if (!addrText) return;
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(addrText).catch(() => {});
  } catch (e) {}
  const b = $('copy');
  b.textContent = 'Copied';
  clearTimeout(copyTimer);
  copyTimer = setTimeout(() => { b.textContent = 'Copy'; }, 1200);
});

$('recheck').addEventListener('click', async () => {
  await post('/api/recheck');
  tick();
});

tick();
setInterval(tick, 2000);
</script>
</body>
</html>
)page";

}  // namespace panel
