import { describe, expect, test } from 'vitest';
import { imageExtension, imageName, storeImage } from '../../src/editor/images.js';

const at = new Date(2026, 11, 21, 13, 55, 59); // local time
const png = { type: 'image/png', name: 'pasted.png' };

/** A folder holding `names`; `store` answers with `answers` in turn ("created" after them). */
function folder(names, answers = []) {
  const files = new Set(names);
  const stored = [];
  return {
    stored,
    deps: {
      taken: async (name) => files.has(name),
      store: async (name) => {
        stored.push(name);
        const answer = answers.shift() ?? 'created';
        if (answer !== 'taken') files.add(name);
        return answer;
      },
      now: () => at,
    },
  };
}

describe('the name of a stored image', () => {
  test('local time in the name, a number after it from the second on', () => {
    expect(imageName(at, 'png')).toBe('image-20261221-135559.png');
    expect(imageName(at, 'jpg', 2)).toBe('image-20261221-135559-2.jpg');
    expect(imageName(new Date(2027, 0, 2, 3, 4, 5), 'gif')).toBe('image-20270102-030405.gif');
  });

  test.each([
    [[], 'notes/plan.md', 'image-20261221-135559.png', ['notes/image-20261221-135559.png']],
    [['notes/image-20261221-135559.png'], 'notes/plan.md', 'image-20261221-135559-2.png', ['notes/image-20261221-135559-2.png']],
    [
      ['image-20261221-135559.png', 'image-20261221-135559-2.png'],
      'top.md',
      'image-20261221-135559-3.png',
      ['image-20261221-135559-3.png'],
    ],
    // The same name in another folder does not count.
    [['other/image-20261221-135559.png'], 'plan.md', 'image-20261221-135559.png', ['image-20261221-135559.png']],
  ])('with %j, an image for %s is %s', async (existing, doc, want, stores) => {
    const f = folder(existing);
    expect(await storeImage(png, doc, f.deps)).toBe(want);
    expect(f.stored).toEqual(stores);
  });

  test('a name the server finds taken at the last moment is passed over', async () => {
    const f = folder([], ['taken']);
    expect(await storeImage(png, 'a/b.md', f.deps)).toBe('image-20261221-135559-2.png');
    expect(f.stored).toEqual(['a/image-20261221-135559.png', 'a/image-20261221-135559-2.png']);
  });

  test('only images are stored, with their own ending', async () => {
    expect(imageExtension('image/jpeg')).toBe('jpg');
    expect(imageExtension('image/svg+xml')).toBe('svg');
    const f = folder([]);
    await expect(storeImage({ type: 'application/pdf', name: 'a.pdf' }, 'a.md', f.deps)).rejects.toThrow(/"a.pdf" is not an image/);
    expect(f.stored).toEqual([]);
  });
});
