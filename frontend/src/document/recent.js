// Recently opened documents, newest first, kept in localStorage (there is no
// listing in the API, so this is how a person finds their documents again).
const KEY = 'scribbet.recent';
const MAX = 20;

export function recentNames() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list.filter((n) => typeof n === 'string') : [];
  } catch {
    return [];
  }
}

function store(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(0, MAX)));
  } catch {
    // Storage full or disabled: the list is a convenience only.
  }
}

export function rememberName(name, replacing = null) {
  store([name, ...recentNames().filter((n) => n !== name && n !== replacing)]);
}

export function forgetName(name) {
  store(recentNames().filter((n) => n !== name));
}
