import { describe, expect, test } from 'vitest';
import { editorPerTest, positionOf } from '../support/editor-root.js';
import { typeAt } from '../support/passes.js';

const t = editorPerTest();

describe('smoke', () => {
  test('typing in a paragraph', async () => {
    const ed = await t.make('# Title\n\nsome &amp; text here\n');
    const at = positionOf(ed.view.state.doc, 'text', { end: true });
    typeAt(ed.view, at, ' more');
    expect(ed.text()).toBe('# Title\n\nsome &amp; text more here\n');
  });
});
