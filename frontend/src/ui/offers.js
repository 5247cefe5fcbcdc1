// The banners that ask the person to choose: a conflict with the disk or
// another tab, and changes from the journal that never reached the server.

/**
 * A conflict on `name` ({theirs}: the other version, null when deleted).
 * `choices`: keepMine(), takeTheirs(), compare(), and closeDeleted() for a
 * document deleted elsewhere.
 */
export function showConflict(banners, name, conflict, choices) {
  banners.clear('conflict');
  if (conflict.theirs === null) {
    banners.show(
      'conflict',
      `"${name}" was deleted outside this editor. Your text is still here, not saved.`,
      [
        { label: 'Keep mine (create it again)', primary: true, run: choices.keepMine },
        { label: 'Close it', run: choices.closeDeleted },
      ],
      'warn',
    );
    return;
  }
  banners.show(
    'conflict',
    `"${name}" was changed outside this editor since you opened it, in the lines you changed. Your changes are not saved yet; whichever version you choose, the other is kept as a copy beside it.`,
    [
      { label: 'Keep mine', primary: true, run: choices.keepMine },
      { label: 'Take theirs', run: choices.takeTheirs },
      { label: 'Compare side by side', keep: true, run: choices.compare },
    ],
    'warn',
  );
}

/** Offers back `offer` ({time, changedSince}) of `name`: restore() or discard(). */
export function showRecovery(banners, name, offer, { restore, discard }) {
  const when = new Date(offer.time).toLocaleString();
  banners.show(
    'recovery',
    `Changes to "${name}" from ${when} never reached the server.` +
      (offer.changedSince ? ' The file has also changed since then.' : ''),
    [
      { label: 'Restore them', primary: true, run: restore },
      { label: 'Discard', run: discard },
    ],
    'warn',
  );
}
