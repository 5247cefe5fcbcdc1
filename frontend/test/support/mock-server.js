// A stand-in for the scribbet server with the same four document operations,
// route rule and JSON errors, the documents' content tags and conditional
// writes (If-Match, If-None-Match: *), and the notes folder under /files/
// (listing, search with hit offsets, the index of links, tags and headings,
// files with validators, attachments), serving a dist folder; for working
// on the editor without the back end.
// Run: node test/support/mock-server.js [port] [dataDir]
import { createHash } from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findFolded, fold } from '../../src/folder/fold.js';
import { scanNote } from '../../src/folder/note-scan.js';
import { findWikilinks, linkIndex, resolveWikilink } from '../../src/folder/wikilinks.js';
import { resolvePath } from '../../src/folder/links.js';
import { readFrontMatter, stringList } from '../../src/folder/front-matter.js';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.gif': 'image/gif',
  '.md': 'text/markdown; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

const isDocumentName = (name) => name.endsWith('md') && [...name].length >= 4;
// A file changed this recently has no validator: a second change within the
// clock's tick could leave it the same.
const SETTLE_MS = 2000;

/** Every listed file under dir: regular files and links to them, no hidden names. */
async function walk(dir, prefix = '', out = [], depth = 0) {
  if (depth > 64) return out;
  const entries = await fs.readdir(dir, { withFileTypes: true }).catch(() => []);
  for (const e of entries) {
    if (e.name.startsWith('.')) continue;
    const full = path.join(dir, e.name);
    const name = prefix + e.name;
    if (e.isDirectory()) {
      if (!e.name.endsWith('.md')) await walk(full, name + '/', out, depth + 1);
      continue;
    }
    const st = await fs.stat(full).catch(() => null);
    if (!st || !st.isFile()) continue;
    out.push({ name, size: st.size, modified: st.mtime.toISOString(), document: isDocumentName(name) });
  }
  return out;
}

function search(files, dataDir, query) {
  const q = fold(query);
  return Promise.all(
    files
      .filter((f) => f.document)
      .map(async (f) => {
        const text = await fs.readFile(path.join(dataDir, f.name), 'utf8').catch(() => '');
        const matches = [];
        text.split('\n').forEach((line, i) => {
          if (matches.length >= 5 || !fold(line).includes(q)) return;
          const shown = line.replace(/\r$/, '').slice(0, 240);
          matches.push({ line: i + 1, text: shown, hits: findFolded(shown, query) });
        });
        const inName = fold(f.name).includes(q);
        return matches.length || inName ? { name: f.name, inName, matches } : null;
      }),
  ).then((found) => found.filter(Boolean).slice(0, 200));
}

// The index of the folder's links, tags and headings, made from every
// document at each request.
async function noteIndex(files, dataDir) {
  const index = linkIndex(files);
  const notes = [];
  for (const f of files.filter((x) => x.document)) {
    const text = await fs.readFile(path.join(dataDir, f.name), 'utf8').catch(() => '');
    const scan = scanNote(text);
    // As the server reads them: a "#" escaped, or inside a wikilink
    // ("[[#Heading]]"), opens no tag.
    const wikis = findWikilinks(text);
    scan.tags = scan.tags.filter((t) => text[t.start - 1] !== '\\' && !wikis.some((w) => t.start >= w.start && t.start < w.end));
    const { data } = await readFrontMatter(text).catch(() => ({ data: {} }));
    const lines = text.split('\n').map((l) => l.replace(/\r$/, ''));
    const tagsLine = lines.findIndex((l) => /^tags\s*:/.test(l)) + 1;
    for (const t of stringList(data.tags)) scan.tags.push({ tag: t.replace(/^#/, ''), line: tagsLine || 1 });
    notes.push({ name: f.name, scan, lines });
  }
  const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
  const elsewhere = (link) => {
    if (link.kind === 'wiki') return false;
    const dest = link.target.split(/[#?]/)[0];
    return SCHEME.test(dest) || dest.startsWith('//');
  };
  const targetOf = (link, from) => {
    if (link.kind === 'wiki') return link.target === '' ? from : resolveWikilink(link.target, from, index);
    const dest = link.target.split(/[#?]/)[0];
    if (dest === '') return from;
    if (elsewhere(link)) return null;
    const name = resolvePath(dest, from);
    return name !== null && index.all.has(name) ? name : null;
  };
  return { notes, targetOf, elsewhere, index };
}

async function indexAnswer(params, files, dataDir) {
  const { notes, targetOf, elsewhere } = await noteIndex(files, dataDir);
  // A line once, however many links or tags it holds.
  const once = (list) => list.filter((x, i) => i === 0 || x.line !== list[i - 1].line || x.name !== list[i - 1].name);
  if (params.has('links')) {
    const name = params.get('links');
    const self = notes.find((n) => n.name === name);
    if (!self) return null;
    // Links to addresses outside the folder are not listed.
    const outgoing = self.scan.links.filter((l) => !elsewhere(l)).map((l) => {
      const target = targetOf(l, name);
      return { target: target ?? l.target, text: l.text, line: l.line, kind: l.kind, resolved: target !== null };
    });
    const backlinks = [];
    for (const n of notes) {
      if (n.name === name) continue;
      for (const l of n.scan.links) if (targetOf(l, n.name) === name) backlinks.push({ name: n.name, line: l.line, text: n.lines[l.line - 1] });
    }
    return { name, outgoing, backlinks: once(backlinks), truncated: false };
  }
  if (params.has('headings')) {
    const self = notes.find((n) => n.name === params.get('headings'));
    return self ? { name: self.name, headings: self.scan.headings, truncated: false } : null;
  }
  if (params.has('tag')) {
    const want = params.get('tag').replace(/^#/, '').toLowerCase();
    const documents = [];
    for (const n of notes) {
      const used = n.scan.tags.filter((t) => t.tag.toLowerCase() === want || t.tag.toLowerCase().startsWith(want + '/'));
      const lines = once(used.sort((a, b) => a.line - b.line)).map((t) => ({ line: t.line, text: n.lines[t.line - 1] }));
      if (lines.length) documents.push({ name: n.name, lines });
    }
    return { tag: want, documents, truncated: false };
  }
  // Case ignored; each shown as most often written (ties: the first in
  // byte order).
  const counts = new Map();
  for (const n of notes) {
    for (const t of n.scan.tags) {
      const key = t.tag.toLowerCase();
      const entry = counts.get(key) ?? { count: 0, spellings: new Map() };
      entry.count += 1;
      entry.spellings.set(t.tag, (entry.spellings.get(t.tag) ?? 0) + 1);
      counts.set(key, entry);
    }
  }
  const shown = ({ spellings }) => [...spellings].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))[0][0];
  const tags = [...counts.values()].map((e) => ({ tag: shown(e), count: e.count }));
  return { tags: tags.sort((a, b) => (a.tag < b.tag ? -1 : 1)), truncated: false };
}

async function serveFiles(req, res, pathname, dataDir, fail) {
  const rel = pathname.slice('/files/'.length);
  const headers = { 'Content-Security-Policy': 'sandbox', 'X-Content-Type-Options': 'nosniff' };
  if (rel === '') {
    if (req.method !== 'GET' && req.method !== 'HEAD') return fail(405, 'method not allowed');
    const files = (await walk(dataDir)).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const params = new URL(req.url, 'http://x').searchParams;
    if (['links', 'tags', 'tag', 'headings'].some((k) => params.has(k))) {
      const answer = await indexAnswer(params, files, dataDir);
      if (!answer) return fail(404, 'file not found');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(answer) + '\n');
    }
    const q = params.get('q');
    const body = q ? { query: q, results: await search(files, dataDir, q), truncated: false } : { files, truncated: false };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(req.method === 'HEAD' ? undefined : JSON.stringify(body) + '\n');
  }
  const hidden = rel.split('/').some((s) => s.startsWith('.') || s === '');
  const file = path.join(dataDir, rel);
  if (req.method === 'PUT') {
    const body = [];
    for await (const chunk of req) body.push(chunk);
    if (hidden) return fail(400, 'invalid file name');
    if (isDocumentName(rel)) return fail(400, 'documents are saved through /api/');
    const existed = await fs.stat(file).then(() => true, () => false);
    const ok = await replace(file, Buffer.concat(body));
    if (!ok) return fail(500, existed ? 'failed to update file' : 'failed to create file');
    res.writeHead(existed ? 200 : 201, headers);
    return res.end();
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return fail(405, 'method not allowed');
  const st = hidden ? null : await fs.stat(file).catch(() => null);
  if (!st || !st.isFile()) {
    res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
    return res.end(req.method === 'HEAD' ? undefined : '404 page not found\n');
  }
  const settled = Date.now() - Math.max(st.mtimeMs, st.ctimeMs) >= SETTLE_MS;
  const etag = `"${st.ino.toString(36)}-${st.size.toString(36)}-${st.mtimeMs.toString(36)}-${st.ctimeMs.toString(36)}"`;
  if (settled) headers.ETag = etag;
  if (settled && req.headers['if-none-match'] === etag) {
    res.writeHead(304, headers);
    return res.end();
  }
  res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(rel)] || 'application/octet-stream', 'Content-Length': st.size });
  if (req.method === 'HEAD') return res.end();
  res.end(await fs.readFile(file));
}

/** Puts `data` in `file` whole, under a hidden name first: a read meanwhile gets the old bytes or the new ones. */
async function replace(file, data) {
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${Math.random().toString(36).slice(2)}.tmp`);
  try {
    await fs.writeFile(temp, data);
    await fs.rename(temp, file);
    return true;
  } catch {
    await fs.rm(temp, { force: true });
    return false;
  }
}

/** A document's tag: the SHA-256 of its bytes, quoted. */
const tagOf = (bytes) => `"${createHash('sha256').update(bytes).digest('hex')}"`;

// Writes to one document, one at a time: a condition is judged and the
// write made with no other write in between.
const queues = new Map();
function exclusive(file, task) {
  const run = (queues.get(file) ?? Promise.resolve()).then(task, task);
  const tail = run.catch(() => {});
  queues.set(file, tail);
  tail.then(() => queues.get(file) === tail && queues.delete(file));
  return run;
}

/**
 * Why a write's conditions fail against the document's bytes now (null: no
 * document), or null when they hold: If-None-Match: * wants no document,
 * If-Match one holding that tag.
 */
function unmet(headers, current) {
  if (headers['if-none-match'] === '*' && current !== null) return 'file already exists';
  const match = headers['if-match'];
  if (match !== undefined && match !== '*' && (current === null || !match.split(',').some((t) => t.trim() === tagOf(current)))) {
    return 'precondition failed';
  }
  if (match === '*' && current === null) return 'precondition failed';
  return null;
}

export function startMockServer({ port = 0, dataDir, distDir }) {
  const server = http.createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const m = /^\/api\/([^\n]{2,}md)$/u.exec(pathname);
    const fail = (status, error) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error }) + '\n');
    };
    if (pathname.startsWith('/files/')) return serveFiles(req, res, pathname, dataDir, fail);
    if (m && [...m[1]].length >= 4) {
      const file = path.join(dataDir, m[1]);
      const body = [];
      for await (const chunk of req) body.push(chunk);
      const read = () => fs.readFile(file).catch(() => null);
      try {
        if (req.method === 'GET' || req.method === 'HEAD') {
          const data = await read();
          if (data === null) return fail(404, 'file not found');
          res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': data.length, ETag: tagOf(data) });
          return res.end(req.method === 'HEAD' ? undefined : data);
        }
        if (req.method === 'POST' || req.method === 'PUT') {
          const data = Buffer.concat(body);
          return await exclusive(file, async () => {
            const problem = unmet(req.headers, await read());
            if (problem) return fail(412, problem);
            const ok = await replace(file, data);
            if (!ok) return fail(500, req.method === 'POST' ? 'failed to create file' : 'failed to update file');
            res.writeHead(req.method === 'POST' ? 201 : 200, { ETag: tagOf(data) });
            return res.end();
          });
        }
        if (req.method === 'DELETE') {
          return await exclusive(file, async () => {
            const problem = unmet(req.headers, await read());
            if (problem) return fail(412, problem);
            const ok = await fs.unlink(file).then(() => true, () => false);
            if (!ok) return fail(404, 'file not found');
            res.writeHead(204);
            return res.end();
          });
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
