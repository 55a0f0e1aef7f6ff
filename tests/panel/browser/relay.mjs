// The relay binary for the browser tests, and a minimal game app speaking
// its line protocol over raw sockets. Every wait has a deadline.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.env.RELAY_BINARY;

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A relay port whose panel port, one above, is free as well.
export async function freePortPair() {
  const free = (port) => new Promise((resolve) => {
    const s = net.createServer().once('error', () => resolve(false)).listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  for (let i = 0; i < 100; i++) {
    const p = 20000 + Math.floor(Math.random() * 40000);
    if ((await free(p)) && (await free(p + 1))) return p;
  }
  throw new Error('no free ports');
}

// Runs the relay with args until its output holds readyText; stop() ends
// it by its PID.
async function run(port, args, readyText, url) {
  if (!binary) throw new Error('RELAY_BINARY is not set');
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output += d;
      if (output.includes(readyText)) resolve();
    });
    child.once('exit', (code) => reject(new Error(`relay exited with ${code}: ${output}`)));
  });
  await withTimeout(ready, 5000, 'relay start');
  return {
    port,
    url,
    output: () => output,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      process.kill(child.pid, 'SIGKILL');
    }),
  };
}

// A socket with a line reader on top.
class conn {
  constructor(socket) {
    this.socket = socket;
    this.buf = '';
    this.waiters = [];
    this.ended = new Promise((resolve) => socket.once('close', resolve));
    socket.setEncoding('utf8');
    socket.on('data', (d) => { this.buf += d; this.wake(); });
    socket.on('error', () => {});
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  async line(ms = 3000) {
    const next = async () => {
      while (!this.buf.includes('\n')) await new Promise((resolve) => this.waiters.push(resolve));
      const i = this.buf.indexOf('\n');
      const l = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 1);
      return l;
    };
    return withTimeout(next(), ms, 'line');
  }
  send(text) { this.socket.write(text); }
  close() { this.socket.destroy(); }
  // Resolves true when the peer closes within ms.
  closedWithin(ms) {
    return Promise.race([this.ended.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]);
  }
}

function connect(port) {
  return withTimeout(new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => resolve(new conn(s)));
    s.once('error', reject);
  }), 3000, 'connect');
}

// Opens a game; returns its control connection with the bare code.
export async function hostGame(port, { listed = false, info = '' } = {}) {
  const c = await connect(port);
  c.send(listed ? 'VNTREL1 HOST PUBLIC\n' : 'VNTREL1 HOST\n');
  const room = await c.line();
  if (!room.startsWith('ROOM ')) throw new Error(`no ROOM line: ${room}`);
  c.code = room.slice(5);
  if (info) c.send(`INFO ${info}\n`);
  return c;
}

// Joins the host's game and pairs the data connection; returns both ends.
export async function joinGame(port, host) {
  const joiner = await connect(port);
  joiner.send(`VNTREL1 JOIN ${host.code}\n`);
  let l = await host.line();
  while (l === 'PING') l = await host.line();
  if (!l.startsWith('CONN ')) throw new Error(`no CONN line: ${l}`);
  const data = await connect(port);
  data.send(`VNTREL1 ACCEPT ${l.slice(5)}\n`);
  if ((await joiner.line()) !== 'OK' || (await data.line()) !== 'OK') throw new Error('not paired');
  return { joiner, data };
}

// Starts a desktop relay without router check and browser, and waits for
// its panel line.
export function startRelay(port) {
  return run(port, ['--no-upnp', '--no-browser', String(port)], 'Panel: open http://localhost:', `http://localhost:${port + 1}/`);
}

// Starts a server-mode relay whose password file (in a new temporary
// folder) holds password, and waits for its fingerprint line.
export function startServerRelay(port, password) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'panel-browser-'));
  const file = path.join(dir, 'panel-password');
  writeFileSync(file, password + '\n', { mode: 0o600 });
  const started = run(port, ['--server', String(port), `--password-file=${file}`], 'Panel certificate SHA-256 fingerprint: ',
    `https://127.0.0.1:${port + 1}/`);
  return started.then((r) => ({ ...r, stop: () => r.stop().finally(() => rmSync(dir, { recursive: true, force: true })) }),
    (e) => { rmSync(dir, { recursive: true, force: true }); throw e; });
}

export const shown = (code) => `${code.slice(0, 3)}-${code.slice(3)}`;
