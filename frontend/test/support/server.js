// Starts the scribbet binary for a test run: a free loopback port, a fresh
// data directory, and a working directory holding frontend/dist (the server
// serves frontend/dist relative to where it runs). With SCRIBBET_MOCK=1 the
// Node stand-in is used instead.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockServer } from './mock-server.js';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function binaryPath() {
  return path.resolve(frontend, process.env.SCRIBBET_BINARY || '../build/scribbet');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host });
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

async function waitForPort(port, ms, exited, host = '127.0.0.1') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (exited()) throw new Error('the scribbet server ended before it listened');
    if (await canConnect(port, host)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the scribbet server did not listen on port ${port} within ${ms} ms`);
}

/**
 * Starts a server; gives {url, port, dataDir, stop(), restart()}. `restart`
 * stops the process and starts a new one on the same port and data
 * directory. `env`: further environment variables for it; `host`: where it
 * listens (127.0.0.1); `prefix`: a command it runs under (such as
 * `ip netns exec NAME`).
 */
export async function startServer({ env = {}, host = '127.0.0.1', prefix = [] } = {}) {
  const dist = path.join(frontend, 'dist');
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    throw new Error(`${dist} is not built: run "npm run build" (or scripts/build-frontend) first`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'scribbet-e2e-'));
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(dataDir);
  fs.mkdirSync(path.join(root, 'frontend'));
  fs.symlinkSync(dist, path.join(root, 'frontend', 'dist'));
  const port = await freePort();
  const log = [];

  let proc = null;
  let mock = null;
  const launch = async () => {
    if (process.env.SCRIBBET_MOCK === '1') {
      mock = await startMockServer({ port, dataDir, distDir: dist });
      return;
    }
    const bin = binaryPath();
    if (!fs.existsSync(bin)) {
      throw new Error(`the scribbet binary is missing at ${bin}: build it (make backend) or set SCRIBBET_BINARY`);
    }
    let exited = false;
    const args = ['--host', host, '--port', String(port), '--data-dir', dataDir];
    proc = spawn(prefix[0] ?? bin, prefix.length ? [...prefix.slice(1), bin, ...args] : args, {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    proc.stdout.on('data', (d) => log.push(String(d)));
    proc.stderr.on('data', (d) => log.push(String(d)));
    proc.once('exit', () => (exited = true));
    await waitForPort(port, 20_000, () => exited, host);
  };
  const halt = async () => {
    if (mock) {
      mock.closeAllConnections?.();
      await new Promise((r) => mock.close(r));
      mock = null;
    }
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      const p = proc;
      const gone = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      const timer = setTimeout(() => p.kill('SIGKILL'), 8_000);
      await gone;
      clearTimeout(timer);
    }
    proc = null;
  };
  await launch();
  return {
    url: `http://${host.includes(':') ? `[${host}]` : host}:${port}/`,
    port,
    dataDir,
    log,
    stop: halt,
    async restart() {
      await halt();
      await launch();
    },
    async close() {
      await halt();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
