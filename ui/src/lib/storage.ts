// Browser storage that never fails the page: an unavailable store reads as
// nothing and a failed write is dropped.

type Area = 'local' | 'session'

function area(which: Area): Storage | null {
  try {
    return which === 'local' ? window.localStorage : window.sessionStorage
  } catch {
    return null
  }
}

export const storedValue = {
  get(key: string, which: Area = 'local'): string | null {
    try {
      return area(which)?.getItem(key) ?? null
    } catch {
      return null
    }
  },
  set(key: string, value: string, which: Area = 'local'): void {
    try {
      area(which)?.setItem(key, value)
    } catch {
      // A full or refused store keeps its old value.
    }
  },
  remove(key: string, which: Area = 'local'): void {
    try {
      area(which)?.removeItem(key)
    } catch {
      // As above.
    }
  },
}

export const storageKeys = {
  theme: 'theme',
  rail: 'rail',
  railWidth: 'pellistan.railw',
  listWidth: 'pellistan.listw',
  focus: 'pellistan.focus',
  checkSkipped: 'pellistan.check.skipped',
  notesAway: 'pellistan.notes.away',
} as const
