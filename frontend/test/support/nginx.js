// nginx in front of scribbet, for the browser tests: the recipes of the
// repository's README, run as they stand there (only the ports, the
// certificate's files and the upstream's port are changed), as an ordinary
// process on a loopback port with its configuration, pid file, logs and
// temporary files in a scratch folder. It is ended by its PID.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function nginxPath() {
  for (const p of [process.env.NGINX, '/usr/sbin/nginx', '/usr/bin/nginx']) {
    if (p && fs.existsSync(p)) return p;
  }
  return null;
}

/** The README's nginx recipes: [{title, text}], in their order there. */
export function readmeRecipes(readme = fs.readFileSync(path.join(repo, 'README.md'), 'utf8')) {
  const out = [];
  for (const m of readme.matchAll(/```nginx\n([\s\S]*?)```/g)) {
    const text = m[1];
    const title = (text.match(/^# (.*)/) ?? [, 'nginx'])[1];
    out.push({ title, text });
  }
  return out;
}

/** The path a recipe serves scribbet under: "/" or "/notes/". */
export const recipePath = (recipe) => (recipe.text.match(/location (\/\S*) \{/) ?? [, '/'])[1];
export const recipeTLS = (recipe) => /listen 443 ssl;/.test(recipe.text);

/**
 * The recipe made to run here: it listens on 127.0.0.1:port (or `listen`),
 * proxies to scribbet on upstreamPort, and uses the test's certificate.
 * `drop` removes the recipe's lines that hold that text.
 */
export function recipeConfig(recipe, { port, upstreamPort, upstreamHost = '127.0.0.1', cert, listen = '127.0.0.1', drop = null }) {
  let text = recipe.text;
  const swap = (from, to) => {
    if (!text.includes(from)) throw new Error(`the README's recipe "${recipe.title}" no longer holds ${from}`);
    text = text.split(from).join(to);
  };
  if (recipeTLS(recipe)) {
    swap('listen 443 ssl;', `listen ${listen}:${port} ssl;`);
    swap('/etc/ssl/certs/notes.pem', cert.cert);
    swap('/etc/ssl/private/notes.key', cert.key);
  } else {
    swap('listen 80;', `listen ${listen}:${port};`);
  }
  swap('127.0.0.1:8080', `${upstreamHost}:${upstreamPort}`);
  if (drop) text = text.split('\n').filter((l) => !l.includes(drop)).join('\n');
  return text;
}

/**
 * A throwaway certificate for 127.0.0.1, localhost and `ips`: {cert, key,
 * spki}, spki being what Chromium's --ignore-certificate-errors-spki-list
 * takes to trust it.
 */
export function makeCertificate(dir, ips = []) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const san = ['DNS:localhost', 'IP:127.0.0.1', ...ips.map((ip) => `IP:${ip}`)].join(',');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=scribbet test', '-addext', `subjectAltName=${san}`,
  ], { stdio: 'ignore' });
  const pub = execFileSync('openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { cert, key, spki };
}

function canConnect(port, host) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host });
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

/**
 * Runs nginx with `server` (a server block) on port, in a scratch folder:
 * {stop(), start(), close(), errors()}. `prefix`: a command to run it under.
 */
export async function startNginx({ server, port, host = '127.0.0.1', prefix = [] }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'scribbet-nginx-'));
  for (const t of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) fs.mkdirSync(path.join(dir, t));
  // As root nginx's workers would become nobody, who may not enter the
  // scratch folder; they stay who started them.
  const user = process.getuid?.() === 0 ? 'user root root;\n' : '';
  const conf = `${user}worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
    access_log ${dir}/access.log;
    client_body_temp_path ${dir}/body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
${server}
}
`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const bin = nginxPath();
  let proc = null;
  const start = async () => {
    const args = ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'];
    proc = spawn(prefix[0] ?? bin, prefix.length ? [...prefix.slice(1), bin, ...args] : args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const end = Date.now() + 15_000;
    while (Date.now() < end) {
      if (proc.exitCode !== null) throw new Error(`nginx ended at once: ${stderr}`);
      if (await canConnect(port, host)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`nginx did not listen on ${host}:${port}: ${stderr}`);
  };
  const stop = async () => {
    const p = proc;
    proc = null;
    if (!p || p.exitCode !== null) return;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    const timer = setTimeout(() => p.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timer);
  };
  await start();
  return {
    start,
    stop,
    errors: () => fs.readFileSync(path.join(dir, 'error.log'), 'utf8'),
    async close() {
      await stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * One request with Node's own client, trusting `ca` (a certificate file) for
 * HTTPS: {status, headers, body}.
 */
export function request(url, { method = 'GET', headers = {}, body = null, ca = null } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(u, { method, headers, ca: ca ? fs.readFileSync(ca) : undefined }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}
