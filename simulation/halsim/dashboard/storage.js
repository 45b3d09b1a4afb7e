// What the page keeps across reloads, in the browser's local storage. Storage may be switched
// off or full: reading then gives nothing and writing keeps nothing, and the page works on.

// The saved text, or null.
export function load(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function save(key, text) {
  try {
    localStorage.setItem(key, text);
  } catch {
    // Nothing is kept then.
  }
}
