// A list of the documents this browser opened, each a button.

/** Fills `list` with a button per name, calling `onPick(name)`; gives how many. */
export function fillRecent(list, names, onPick) {
  list.replaceChildren(
    ...names.map((name) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = name;
      b.addEventListener('click', () => onPick(name));
      li.append(b);
      return li;
    }),
  );
  return names.length;
}
