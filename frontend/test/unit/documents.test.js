import { describe, expect, test } from 'vitest';
import { createDocuments, restoreDecision } from '../../src/document/documents.js';
import { DocumentSession } from '../../src/document/session.js';
import { ApiError } from '../../src/server/api.js';
import { fakeJournal, fakeRecent, fakeServer } from '../support/fakes.js';

const NOW = new Date(2026, 11, 21, 13, 55, 59);

function setup(docs = {}, recentNames = []) {
  const server = fakeServer(docs);
  const journal = fakeJournal();
  const recent = fakeRecent(recentNames);
  const documents = createDocuments({ api: server, journal, recent, now: () => NOW });
  // A document open as text: the operations need a session, not an editor.
  const session = (name) => new DocumentSession({ name, text: server.get(name), editor: null, api: server, journal });
  return { server, journal, recent, documents, session };
}

const refused = (message) => new ApiError(message, { status: 500 });

describe('open', () => {
  test.each([
    ['an existing document', { 'a.md': 'x\r\n' }, 'a.md', { text: 'x\r\n' }, ['GET']],
    ['a missing one', {}, 'a.md', { missing: true, error: 'There is no document named "a.md".' }, ['GET']],
    ['a name the server would refuse', {}, 'a//b.md', { error: expect.stringMatching(/^Cannot open "a\/\/b.md": .*"\/\/"/) }, []],
    ['an empty document', { 'e.md': '' }, 'e.md', { text: '' }, ['GET']],
  ])('%s', async (_, docs, name, result, calls) => {
    const { server, documents } = setup(docs);
    expect(await documents.open(name)).toEqual(result);
    expect(server.calls.map((c) => c[0])).toEqual(calls);
  });

  test('text read ahead is used, and read again only when there is none', async () => {
    const { server, documents } = setup({ 'a.md': 'on disk\n' });
    expect(await documents.open('a.md', { first: async () => 'ahead\n' })).toEqual({ text: 'ahead\n' });
    expect(server.calls).toEqual([]);
    expect(await documents.open('a.md', { first: async () => undefined })).toEqual({ text: 'on disk\n' });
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
  test('a new document is created empty, never over an existing one', async () => {
    const { server, documents } = setup({ 'taken.md': 'mine\n' });
    expect(await documents.create('new.md')).toBeNull();
    expect(server.get('new.md')).toBe('');
    expect(await documents.create('taken.md')).toBe('"taken.md" already exists. Choose another name.');
    expect(server.get('taken.md')).toBe('mine\n');
    expect(server.calls.filter((c) => c[0] === 'POST')).toEqual([['POST', 'new.md', '']]);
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
    expect(server.calls.filter((c) => c[0] === 'POST').length).toBe(1);
  });
});

describe('rename', () => {
  test('moves the bytes, with unsaved edits, and removes the old name', async () => {
    const raw = '---\nt: 1\n---\r\n* a\r\n\r\nno final newline';
    const { server, journal, recent, documents, session } = setup({ 'old.md': raw }, ['other.md', 'old.md']);
    const s = session('old.md');
    s.setSource(raw + ' edited');
    expect(await documents.rename(s, 'dir/new.md')).toEqual({ text: raw + ' edited', warning: undefined });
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
    const { server, journal, recent, documents, session } = setup({ 'doomed.md': raw }, ['doomed.md']);
    const s = session('doomed.md');
    journal.entries.set('doomed.md', { text: 'stale', base: raw });
    const { undo, error } = await documents.remove(s);
    expect(error).toBeUndefined();
    expect(server.get('doomed.md')).toBeNull();
    expect(journal.entries.size).toBe(0);
    expect(recent.names).toEqual([]);
    // The session is closed: an edit after the delete sends nothing.
    const calls = server.calls.length;
    s.setSource('late edit');
    await s.save();
    expect(server.calls.length).toBe(calls);

    expect(await undo()).toEqual({});
    expect(server.get('doomed.md')).toBe(raw);
  });

  test('undo does not replace a document made again meanwhile', async () => {
    const { server, documents, session } = setup({ 'd.md': 'old\n' });
    const { undo } = await documents.remove(session('d.md'));
    server.set('d.md', 'new\n');
    expect(await undo()).toEqual({ error: '"d.md" exists again, so it was not replaced.' });
    expect(server.get('d.md')).toBe('new\n');
    server.set('d.md', null);
    server.failOn.POST = refused('disk full');
    expect(await undo()).toEqual({ error: 'Could not bring back "d.md": disk full' });
  });

  test('a refused delete keeps the document and its session', async () => {
    const { server, documents, session } = setup({ 'd.md': 'old\n' });
    const s = session('d.md');
    server.failOn.DELETE = refused('permission denied');
    expect(await documents.remove(s)).toEqual({ error: 'Not deleted: permission denied' });
    expect(server.get('d.md')).toBe('old\n');
    s.setSource('still editing\n');
    await s.save();
    expect(server.get('d.md')).toBe('still editing\n');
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

  test.each([
    ['the editor holds the offer already', 'mine\n', 'mine\n', 'base\n', 'same'],
    ['nothing changed since the offer was made', 'base\n', 'base\n', 'base\n', 'restore'],
    ['the file changed on disk since', 'base\n', 'theirs\n', 'base\n', 'compare'],
    ['the editor was edited since (and saved)', 'base, typed now\n', 'base, typed now\n', 'base\n', 'compare'],
    ['the editor was edited since (not saved)', 'base, typed now\n', 'base\n', 'base\n', 'compare'],
    ['the file was deleted since', 'base\n', null, 'base\n', 'compare'],
  ])('restoring when %s', (_, current, disk, base, decision) => {
    expect(restoreDecision({ text: 'mine\n', base }, current, disk)).toBe(decision);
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
    ['changed on disk since', { 'r.md': 'changed on disk\n' }, null],
    ['typed into since', { 'r.md': 'base\n' }, 'base, typed since\n'],
  ])('restoring over a file %s changes nothing and gives both', async (_, docs, typed) => {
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

  test('a copy takes the first free name, created only after the server said it has none', async () => {
    const { server, documents } = setup({
      'notes/plan.md': 'mine\n',
      [`notes/plan ${STAMP}.md`]: 'an earlier copy\n',
      [`notes/plan ${STAMP} 2.md`]: 'another\n',
    });
    expect(await documents.keepCopy('notes/plan.md', 'theirs\n')).toEqual({ name: `notes/plan ${STAMP} 3.md` });
    expect(server.get(`notes/plan ${STAMP} 3.md`)).toBe('theirs\n');
    expect(server.get(`notes/plan ${STAMP}.md`)).toBe('an earlier copy\n');
    expect(server.get(`notes/plan ${STAMP} 2.md`)).toBe('another\n');
    expect(server.calls).toEqual([
      ['GET', `notes/plan ${STAMP}.md`],
      ['GET', `notes/plan ${STAMP} 2.md`],
      ['GET', `notes/plan ${STAMP} 3.md`],
      ['POST', `notes/plan ${STAMP} 3.md`, 'theirs\n'],
    ]);
  });

  test.each([
    ['the server cannot be read', 'GET'],
    ['the copy cannot be created', 'POST'],
  ])('no copy when %s, and it says so', async (_, method) => {
    const { server, documents } = setup({ 'plan.md': 'x' });
    server.failOn[method] = refused('disk full');
    expect(await documents.keepCopy('plan.md', 'theirs\n')).toEqual({ error: 'No copy was kept: disk full' });
    expect([...server.docs.keys()]).toEqual(['plan.md']);
  });

  test('a copy is dropped only while it holds what was written', async () => {
    const { server, documents } = setup();
    const { name } = await documents.keepCopy('plan.md', 'kept\n');
    server.set(name, 'edited since\n');
    expect(await documents.dropCopy(name, 'kept\n')).toBe(false);
    expect(server.get(name)).toBe('edited since\n');
    server.set(name, 'kept\n');
    expect(await documents.dropCopy(name, 'kept\n')).toBe(true);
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
