// A stand-in for the scribbet server with the same four document operations,
// route rule and JSON errors, serving a dist folder; for working on the
// editor without the back end. Run: node test/support/mock-server.js [port] [dataDir]
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

export function startMockServer({ port = 0, dataDir, distDir }) {
  const server = http.createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const m = /^\/api\/([^\n]{2,}md)$/u.exec(pathname);
    const fail = (status, error) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error }) + '\n');
    };
    if (m && [...m[1]].length >= 4) {
      const file = path.join(dataDir, m[1]);
      const body = [];
      for await (const chunk of req) body.push(chunk);
      try {
        if (req.method === 'GET') {
          const data = await fs.readFile(file).catch(() => null);
          if (data === null) return fail(404, 'file not found');
          res.writeHead(200, { 'Content-Type': 'text/plain' });
          return res.end(data);
        }
        if (req.method === 'POST' || req.method === 'PUT') {
          const ok = await fs.writeFile(file, Buffer.concat(body)).then(() => true, () => false);
          if (!ok) return fail(500, req.method === 'POST' ? 'failed to create file' : 'failed to update file');
          res.writeHead(req.method === 'POST' ? 201 : 200);
          return res.end();
        }
        if (req.method === 'DELETE') {
          const ok = await fs.unlink(file).then(() => true, () => false);
          if (!ok) return fail(404, 'file not found');
          res.writeHead(204);
          return res.end();
        }
        return fail(405, 'method not allowed');
      } catch {
        return fail(500, 'failed to update file');
      }
    }
    const rel = pathname === '/' ? 'index.html' : pathname.slice(1);
    const data = await fs.readFile(path.join(distDir, rel)).catch(() => null);
    if (!data) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(rel)] || 'application/octet-stream' });
    res.end(data);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const port = Number(process.argv[2] || 8080);
  const dataDir = path.resolve(process.argv[3] || 'data');
  const server = await startMockServer({ port, dataDir, distDir: path.join(here, '../../dist') });
  console.log(`mock server on http://127.0.0.1:${server.address().port}/ serving ${dataDir}`);
}
