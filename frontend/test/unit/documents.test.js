import { describe, expect, test } from 'vitest';
import { createDocuments, restoreDecision } from '../../src/document/documents.js';
import { moveClosed } from '../../src/document/rename-links.js';
import { OpenDocument } from '../../src/document/open-document.js';
import { DocumentSession } from '../../src/document/session.js';
import { ApiError } from '../../src/server/api.js';
import { fakeJournal, fakeRecent, fakeServer, tagOf } from '../support/fakes.js';

const NOW = new Date(2026, 11, 21, 13, 55, 59);

function setup(docs = {}, recentNames = [], { tags = true } = {}) {
  const server = fakeServer(docs, { tags });
  const journal = fakeJournal();
  const recent = fakeRecent(recentNames);
  const documents = createDocuments({ api: server, journal, recent, now: () => NOW });
  // A document open as text: the operations need a session, not an editor.
  const open = (name) => {
    const doc = new OpenDocument(name);
    const text = server.get(name);
    doc.session = new DocumentSession({ name, text, etag: tags ? tagOf(text) : null, editor: null, api: server, journal, signal: doc.signal });
    return doc;
  };
  const session = (name) => open(name).session;
  return { server, journal, recent, documents, open, session };
}

const refused = (message) => new ApiError(message, { status: 500 });

describe('open', () => {
  test.each([
    ['an existing document', { 'a.md': 'x\r\n' }, 'a.md', { text: 'x\r\n', etag: tagOf('x\r\n') }, ['GET']],
    ['a missing one', {}, 'a.md', { missing: true, error: 'There is no document named "a.md".' }, ['GET']],
    ['a name the server would refuse', {}, 'a//b.md', { error: expect.stringMatching(/^Cannot open "a\/\/b.md": .*"\/\/"/) }, []],
    ['an empty document', { 'e.md': '' }, 'e.md', { text: '', etag: tagOf('') }, ['GET']],
  ])('%s', async (_, docs, name, result, calls) => {
    const { server, documents } = setup(docs);
    expect(await documents.open(name)).toEqual(result);
    expect(server.calls.map((c) => c[0])).toEqual(calls);
  });

  test('a version read ahead is used, and read again only when there is none', async () => {
    const { server, documents } = setup({ 'a.md': 'on disk\n' });
    expect(await documents.open('a.md', { first: async () => ({ text: 'ahead\n', etag: '"t"' }) })).toEqual({ text: 'ahead\n', etag: '"t"' });
    expect(server.calls).toEqual([]);
    expect(await documents.open('a.md', { first: async () => undefined })).toEqual({ text: 'on disk\n', etag: tagOf('on disk\n') });
  });

  test('a failure to read is given in words, from the read ahead too', async () => {
    const { server, documents } = setup({ 'a.md': 'x' });
    server.failWith = new ApiError('The scribbet server cannot be reached.', { offline: true });
    expect(await documents.open('a.md')).toEqual({ error: 'The scribbet server cannot be reached.', offline: true });
    const notText = async () => {
      throw new ApiError('"a.md" is not UTF-8 text.');
    };
    expect(await documents.open('a.md', { first: notText })).toEqual({ error: '"a.md" is not UTF-8 text.', offline: false });
  });

  test('the open dialog checks the name, then that the document is there', async () => {
    const { server, documents } = setup({ 'a.md': 'x' });
    expect(await documents.checkOpenable('a.md')).toBeNull();
    expect(await documents.checkOpenable('b.md')).toBe('There is no document named "b.md". Use New to create it.');
    expect(await documents.checkOpenable('/b.md')).toMatch(/cannot begin with "\/"/);
    expect(server.calls).toEqual([
      ['GET', 'a.md'],
      ['GET', 'b.md'],
    ]);
  });
});

describe('create', () => {
  // Where the server tags documents, the create-only condition keeps a name
  // taken meanwhile; one that does not is asked first whether the name is free.
  test.each([
    [true, ['POST new.md', 'POST taken.md']],
    [false, ['GET new.md', 'POST new.md', 'GET taken.md']],
  ])('a new document is created empty, never over an existing one (tags: %s)', async (tags, calls) => {
    const { server, documents } = setup({ 'taken.md': 'mine\n' }, [], { tags });
    expect(await documents.create('new.md')).toBeNull();
    expect(server.get('new.md')).toBe('');
    expect(await documents.create('taken.md')).toBe('"taken.md" already exists. Choose another name.');
    expect(server.get('taken.md')).toBe('mine\n');
    expect(server.calls.map((c) => `${c[0]} ${c[1]}`)).toEqual(calls);
    expect(server.conditions.every((c) => c.create)).toBe(true);
  });

  test('the server refusing is given as its reason', async () => {
    const { server, documents } = setup();
    server.failOn.POST = refused('Could not create "x/a.md": the folder "x" must exist');
    expect(await documents.create('x/a.md')).toMatch(/folder "x" must exist/);
  });

  test('a missing document offered for creation is created only while still missing', async () => {
    const { server, documents } = setup();
    expect(await documents.createMissing('m.md')).toBeNull();
    expect(server.get('m.md')).toBe('');
    server.set('m.md', 'written meanwhile\n');
    expect(await documents.createMissing('m.md')).toBeNull();
    expect(server.get('m.md')).toBe('written meanwhile\n');
    expect(server.conditions).toEqual([{ create: true }, { create: true }]);
  });
});

describe('rename', () => {
  test('moves the bytes, with unsaved edits, and removes the old name', async () => {
    const raw = '---\nt: 1\n---\r\n* a\r\n\r\nno final newline';
    const { server, journal, recent, documents, session } = setup({ 'old.md': raw }, ['other.md', 'old.md']);
    const s = session('old.md');
    s.setSource(raw + ' edited');
    expect(await documents.rename(s, 'dir/new.md')).toEqual({ text: raw + ' edited', etag: tagOf(raw + ' edited'), warning: undefined });
    expect(server.get('dir/new.md')).toBe(raw + ' edited');
    expect(server.get('old.md')).toBeNull();
    expect(journal.entries.has('old.md')).toBe(false);
    expect(recent.names).toEqual(['dir/new.md', 'other.md']);
  });

  test.each([
    ['the new name is taken', (server) => server.set('new.md', 'theirs\n'), /^Not renamed: "new.md" already exists/],
    ['creating it is refused', (server) => (server.failOn.POST = refused('no room')), /^Not renamed: no room$/],
    ['the old one is not saved', (server) => server.set('old.md', 'changed elsewhere\n'), /^Not renamed: save "old.md" first \(changed elsewhere: not saved\)/],
  ])('nothing moves when %s', async (_, arrange, message) => {
    const { server, recent, documents, session } = setup({ 'old.md': 'text\n' }, ['old.md']);
    const s = session('old.md');
    s.setSource('text, edited\n');
    arrange(server);
    const before = new Map(server.docs);
    const result = await documents.rename(s, 'new.md');
    expect(result.error).toMatch(message);
    expect(server.docs.get('new.md')).toBe(before.get('new.md'));
    expect(server.get('old.md')).not.toBeNull();
    expect(recent.names).toEqual(['old.md']);
  });

  test('an old name changed elsewhere since its last save is kept, and both are there', async () => {
    const { server, documents, session } = setup({ 'old.md': 'text\n' });
    const s = session('old.md');
    server.set('old.md', 'changed elsewhere\n');
    const result = await documents.rename(s, 'new.md');
    expect(result.warning).toBe('"new.md" was created, but "old.md" was changed elsewhere meanwhile, so it was kept too.');
    expect(server.get('new.md')).toBe('text\n');
    expect(server.get('old.md')).toBe('changed elsewhere\n');
  });

  test('an old name that cannot be removed leaves both, and says so', async () => {
    const { server, documents, session } = setup({ 'old.md': 'text\n' });
    server.failOn.DELETE = refused('permission denied');
    const result = await documents.rename(session('old.md'), 'new.md');
    expect(result.warning).toBe('"new.md" was created, but "old.md" could not be removed: permission denied');
    expect(server.get('new.md')).toBe('text\n');
    expect(server.get('old.md')).toBe('text\n');
  });
});

describe('delete', () => {
  test('removes the document, its journal entry and its recent name; undo brings the bytes back', async () => {
    const raw = '* one\r\n* two\r\n\r\nno final newline';
    const { server, journal, recent, documents, open } = setup({ 'doomed.md': raw }, ['doomed.md']);
    const doc = open('doomed.md');
    const s = doc.session;
    journal.entries.set('doomed.md', { text: 'stale', base: raw });
    const { undo, error } = await documents.remove(doc);
    expect(error).toBeUndefined();
    expect(server.get('doomed.md')).toBeNull();
    expect(journal.entries.size).toBe(0);
    expect(recent.names).toEqual([]);
    // The document is closed: an edit after the delete sends nothing.
    expect(doc.closed).toBe(true);
    const calls = server.calls.length;
    s.setSource('late edit');
    await s.save();
    expect(server.calls.length).toBe(calls);

    expect(await undo()).toEqual({});
    expect(server.get('doomed.md')).toBe(raw);
  });

  test('undo does not replace a document made again meanwhile', async () => {
    const { server, documents, open } = setup({ 'd.md': 'old\n' });
    const { undo } = await documents.remove(open('d.md'));
    server.set('d.md', 'new\n');
    expect(await undo()).toEqual({ error: '"d.md" exists again, so it was not replaced.' });
    expect(server.get('d.md')).toBe('new\n');
    server.set('d.md', null);
    server.failOn.POST = refused('disk full');
    expect(await undo()).toEqual({ error: 'Could not bring back "d.md": disk full' });
  });

  test('a refused delete keeps the document and its session', async () => {
    const { server, documents, open } = setup({ 'd.md': 'old\n' });
    const doc = open('d.md');
    server.failOn.DELETE = refused('permission denied');
    expect(await documents.remove(doc)).toEqual({ error: 'Not deleted: permission denied' });
    expect(server.get('d.md')).toBe('old\n');
    doc.session.setSource('still editing\n');
    await doc.session.save();
    expect(server.get('d.md')).toBe('still editing\n');
  });

  test.each([
    // what happened elsewhere since the document was read, the server's tags, what is left
    ['changed', true, 'changed elsewhere\n'],
    ['changed', false, 'changed elsewhere\n'],
    ['deleted', true, null],
  ])('a document %s elsewhere is not deleted here (tags: %s)', async (what, tags, left) => {
    const { server, documents, open } = setup({ 'd.md': 'old\n' }, [], { tags });
    const doc = open('d.md');
    server.set('d.md', left);
    const result = await documents.remove(doc);
    if (what === 'changed') expect(result).toEqual({ error: 'Not deleted: "d.md" was changed elsewhere meanwhile.' });
    else expect(result.undo).toBeTypeOf('function');
    expect(server.get('d.md')).toBe(left);
    expect(doc.closed).toBe(what === 'deleted');
  });
});

describe('recovery', () => {
  test('nothing is offered without an entry, or for one equal to the file (which is dropped)', async () => {
    const { journal, documents } = setup({ 'r.md': 'same\n' });
    expect(await documents.recoveryOffer('r.md', 'same\n')).toBeNull();
    journal.entries.set('r.md', { text: 'same\n', base: 'older\n', time: 1 });
    expect(await documents.recoveryOffer('r.md', 'same\n')).toBeNull();
    expect(journal.entries.has('r.md')).toBe(false);
    expect(journal.offers).toEqual([]);
  });

  test('an entry offered stays offered until decided, whatever the new visit journals', async () => {
    const { journal, documents } = setup({ 'r.md': 'base\n' });
    journal.entries.set('r.md', { text: 'typed offline\n', base: 'base\n', time: 5 });
    const offer = await documents.recoveryOffer('r.md', 'base\n');
    expect(offer).toEqual({ text: 'typed offline\n', base: 'base\n', time: 5, changedSince: false });
    // The new visit's own saves journal and clear their entry...
    await journal.journalPut('r.md', 'base, typed now\n', 'base\n');
    await journal.journalDelete('r.md');
    // ...and the next visit is offered the old text still.
    expect(await documents.recoveryOffer('r.md', 'base, typed now\n')).toEqual({ ...offer, changedSince: true });
    await documents.discardOffer('r.md', offer);
    expect(await documents.recoveryOffer('r.md', 'base, typed now\n')).toBeNull();
  });

  test('offers come oldest first, and the open session’s entry is its own', async () => {
    const { journal, documents } = setup({ 'r.md': 'base\n' });
    await journal.offerPut({ name: 'r.md', text: 'older\n', base: 'base\n', time: 1 });
    journal.entries.set('r.md', { text: 'newer\n', base: 'base\n', time: 9 });
    expect((await documents.recoveryOffer('r.md', 'base\n', { fromJournal: false })).text).toBe('older\n');
    expect(journal.entries.has('r.md')).toBe(true);
    expect((await documents.recoveryOffer('r.md', 'base\n')).text).toBe('older\n');
    expect(journal.offers.map((o) => o.text)).toEqual(['older\n', 'newer\n']);
  });

  const OFFER = { text: 'one, mine\n\ntwo\n\nthree\n', base: 'one\n\ntwo\n\nthree\n' };
  test.each([
    ['the editor holds the offer already', OFFER.text, { decision: 'same' }],
    ['nothing changed since the offer was made', OFFER.base, { decision: 'restore', text: OFFER.text }],
    ['the document changed since on other lines', 'one\n\ntwo\n\nthree, theirs\n', { decision: 'merge', text: 'one, mine\n\ntwo\n\nthree, theirs\n' }],
    ['the document changed since on the same line', 'one, theirs\n\ntwo\n\nthree\n', { decision: 'compare' }],
    ['the document was empty when the offer was made', 'one\n', { decision: 'compare' }, { base: null }],
  ])('restoring when %s', (_, current, decision, offer = {}) => {
    expect(restoreDecision({ ...OFFER, ...offer }, current)).toEqual(decision);
  });

  test('restoring over an unchanged file saves the journalled text', async () => {
    const { server, journal, documents, session } = setup({ 'r.md': 'base\n' });
    journal.entries.set('r.md', { text: 'base, typed offline\n', base: 'base\n', time: 5 });
    const offer = await documents.recoveryOffer('r.md', 'base\n');
    const s = session('r.md');
    expect(await documents.restoreOffer(s, offer)).toEqual({ decision: 'restore' });
    expect(server.get('r.md')).toBe('base, typed offline\n');
    expect(s.state).toBe('saved');
    expect(journal.offers).toEqual([]);
  });

  test.each([
    // the file when the offer was made, the change on disk before this visit, and after it
    ['before this visit', 'one\n\ntwo\n', 'one\n\ntwo, theirs\n', null],
    ['after it was opened here', 'one\n\ntwo\n', null, 'one\n\ntwo, theirs\n'],
  ])('restoring over a file changed on disk on another line %s keeps both changes', async (_, base, before, after) => {
    const { server, journal, documents, session } = setup({ 'r.md': before ?? base });
    journal.entries.set('r.md', { text: 'one, offline\n\ntwo\n', base, time: 5 });
    const s = session('r.md');
    const offer = await documents.recoveryOffer('r.md', s.currentText());
    if (after) server.set('r.md', after);
    expect((await documents.restoreOffer(s, offer)).decision).toBe(before ? 'merge' : 'restore');
    expect(server.get('r.md')).toBe('one, offline\n\ntwo, theirs\n');
    expect(s.state).toBe('saved');
    expect(journal.offers).toEqual([]);
  });

  test.each([
    ['changed on disk since', { 'r.md': 'changed on disk\n' }, null],
    ['typed into since', { 'r.md': 'base\n' }, 'base, typed since\n'],
  ])('restoring over a file %s on the same line changes nothing and gives both', async (_, docs, typed) => {
    const { server, journal, documents, session } = setup(docs);
    journal.entries.set('r.md', { text: 'base, typed offline\n', base: 'base\n', time: 5 });
    const s = session('r.md');
    const offer = await documents.recoveryOffer('r.md', s.currentText());
    if (typed) {
      s.setSource(typed);
      await s.save();
    }
    const before = server.get('r.md');
    const result = await documents.restoreOffer(s, offer);
    expect(result).toEqual({ decision: 'compare', current: before });
    expect(server.get('r.md')).toBe(before);
    expect(s.currentText()).toBe(before);
    expect(journal.offers.length).toBe(1); // still offered
  });
});

describe('copies', () => {
  const STAMP = '(conflict 2026-12-21 135559)';

  // Each name is created on condition that it is free; a server without
  // tags ignores the condition, so there each name is asked for first.
  test.each([
    [true, ['POST 1', 'POST 2', 'POST 3']],
    [false, ['GET 1', 'GET 2', 'GET 3', 'POST 3']],
  ])('a copy takes the first free name, and never replaces a document (tags: %s)', async (tags, calls) => {
    const copy = (n) => `notes/plan ${STAMP}${n > 1 ? ` ${n}` : ''}.md`;
    const { server, documents } = setup({ 'notes/plan.md': 'mine\n', [copy(1)]: 'an earlier copy\n', [copy(2)]: 'another\n' }, [], { tags });
    expect(await documents.keepCopy('notes/plan.md', 'theirs\n')).toEqual({ name: copy(3), etag: tags ? tagOf('theirs\n') : null });
    expect(server.get(copy(3))).toBe('theirs\n');
    expect(server.get(copy(1))).toBe('an earlier copy\n');
    expect(server.get(copy(2))).toBe('another\n');
    expect(server.calls.map(([method, name]) => `${method} ${[1, 2, 3].find((n) => copy(n) === name)}`)).toEqual(calls);
  });

  test.each([
    ['the server cannot be read', 'GET', false],
    ['the copy cannot be created', 'POST', true],
  ])('no copy when %s, and it says so', async (_, method, tags) => {
    const { server, documents } = setup({ 'plan.md': 'x' }, [], { tags });
    server.failOn[method] = refused('disk full');
    expect(await documents.keepCopy('plan.md', 'theirs\n')).toEqual({ error: 'No copy was kept: disk full' });
    expect([...server.docs.keys()]).toEqual(['plan.md']);
  });

  test.each([true, false])('a copy is dropped only while it holds what was written (tags: %s)', async (tags) => {
    const { server, documents } = setup({}, [], { tags });
    const { name, etag } = await documents.keepCopy('plan.md', 'kept\n');
    server.set(name, 'edited since\n');
    expect(await documents.dropCopy(name, 'kept\n', etag)).toBe(false);
    expect(server.get(name)).toBe('edited since\n');
    server.set(name, 'kept\n');
    expect(await documents.dropCopy(name, 'kept\n', etag)).toBe(true);
    expect(server.get(name)).toBeNull();
  });
});

describe('offline', () => {
  test('the unsaved text of a document is there to show without the server', async () => {
    const { journal, documents } = setup();
    expect(await documents.unsavedCopy('o.md')).toBeNull();
    journal.entries.set('o.md', { text: 'typed\n', base: 'base\n', time: 3 });
    expect(await documents.unsavedCopy('o.md')).toEqual({ text: 'typed\n', base: 'base\n' });
  });
});

describe('moving a document that is not open', () => {
  test.each([
    // what happens elsewhere before the move: the name taken meanwhile, or the old one changed meanwhile
    ['nothing', null, null, { 'new.md': 'text\n' }, null],
    ['the new name taken just before it is made', 'new.md', null, { 'old.md': 'text\n', 'new.md': 'theirs\n' }, /"new.md" already exists/],
    ['the old one changed just before it is removed', null, 'old.md', { 'old.md': 'changed\n', 'new.md': 'text\n' }, /"old.md" was changed elsewhere meanwhile, so it was kept too/],
  ])('%s', async (_, takenMeanwhile, changedMeanwhile, after, problem) => {
    const { server, documents } = setup({ 'old.md': 'text\n' });
    // The ask whether the name is free comes first; what happens after it is met by the conditions.
    const checkFree = async (name) => {
      const answer = await documents.checkFree(name);
      if (takenMeanwhile) server.set(takenMeanwhile, 'theirs\n');
      return answer;
    };
    const create = server.createDocument;
    server.createDocument = async (...args) => {
      const made = await create(...args);
      if (changedMeanwhile) server.set(changedMeanwhile, 'changed\n');
      return made;
    };
    const result = await moveClosed({ api: server, checkFree }, 'old.md', 'new.md');
    if (problem) expect(result).toMatch(problem);
    else expect(result).toBeNull();
    expect(Object.fromEntries(server.docs)).toEqual(after);
  });
});
