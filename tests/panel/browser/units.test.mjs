// dur and size of the panel page, taken from the page's own script in
// src/panel/page.hpp and run in a bare VM context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../../src/panel/page.hpp', import.meta.url), 'utf8');
const script = source.slice(source.indexOf('<script>') + 8, source.indexOf('</script>'));

// Anything the script touches at load is a do-nothing stand-in.
const inert = new Proxy(function () {}, { get: (t, k) => (k === Symbol.toPrimitive ? () => '' : inert), apply: () => inert });
const ctx = vm.createContext({ document: inert, navigator: {}, location: { protocol: 'http:' }, fetch: () => new Promise(() => {}), setInterval() {}, setTimeout() {}, clearTimeout() {} });
vm.runInContext(script, ctx);
const { dur, size } = vm.runInContext('({ dur, size })', ctx);

test('dur', () => {
  const cases = [
    [0, '0s'], [59, '59s'], [60, '1m'], [61, '1m'], [3599, '59m'], [3600, '1h 0m'], [3660, '1h 1m'],
    [47 * 3600 + 59 * 60 + 59, '47h 59m'], [48 * 3600, '2d 0h'], [49 * 3600 + 59, '2d 1h'], [10 * 86400 + 5 * 3600, '10d 5h'],
  ];
  for (const [s, want] of cases) assert.equal(dur(s), want, `dur(${s})`);
});

test('size', () => {
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1075, '1.0 KB'], [1076, '1.1 KB'], [1536, '1.5 KB'],
    [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'], [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'], [1073741824 * 1.005 + 1, '1.01 GB'], [5 * 1073741824, '5.00 GB'],
  ];
  for (const [b, want] of cases) assert.equal(size(b), want, `size(${b})`);
});
