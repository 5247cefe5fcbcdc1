import { describe, expect, test } from 'vitest';
import { createDocuments } from '../../src/documents.js';
import { DocumentSession } from '../../src/session.js';
import { ApiError } from '../../src/api.js';
import { fakeJournal, fakeRecent, fakeServer } from '../support/fakes.js';

function setup(docs = {}, recentNames = []) {
  const server = fakeServer(docs);
  const journal = fakeJournal();
  const recent = fakeRecent(recentNames);
  const documents = createDocuments({ api: server, journal, recent });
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
    expect(await documents.open('a.md')).toEqual({ error: 'The scribbet server cannot be reached.' });
    const notText = async () => {
      throw new ApiError('"a.md" is not UTF-8 text.');
    };
    expect(await documents.open('a.md', { first: notText })).toEqual({ error: '"a.md" is not UTF-8 text.' });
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
  });

  test('restoring over an unchanged file saves the journalled text', async () => {
    const { server, journal, documents, session } = setup({ 'r.md': 'base\n' });
    journal.entries.set('r.md', { text: 'base, typed offline\n', base: 'base\n', time: 5 });
    const offer = await documents.recoveryOffer('r.md', 'base\n');
    expect(offer).toEqual({ text: 'base, typed offline\n', base: 'base\n', time: 5, changedSince: false });
    const s = session('r.md');
    await documents.restoreOffer(s, offer);
    expect(server.get('r.md')).toBe('base, typed offline\n');
    expect(s.state).toBe('saved');
  });

  test('restoring over a file changed since is a conflict, not an overwrite', async () => {
    const { server, journal, documents, session } = setup({ 'r.md': 'changed on disk\n' });
    journal.entries.set('r.md', { text: 'base, typed offline\n', base: 'base\n', time: 5 });
    const offer = await documents.recoveryOffer('r.md', 'changed on disk\n');
    expect(offer.changedSince).toBe(true);
    const s = session('r.md');
    await documents.restoreOffer(s, offer);
    expect(s.state).toBe('conflict');
    expect(s.conflict).toEqual({ mine: 'base, typed offline\n', theirs: 'changed on disk\n' });
    expect(server.get('r.md')).toBe('changed on disk\n');
  });
});
