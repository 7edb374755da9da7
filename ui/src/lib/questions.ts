// The photo-match questions by key, and the ones this tab has skipped: read by
// the match-photos screen and by the question bar of a chat opened from it.
import { storageKeys, storedValue } from './storage'

/** The key of a question: the media message's id and the text message's id. */
export function askKey(media: number, text: number): string {
  return `${media}:${text}`
}

/** The skipped questions of this tab; a missing or broken list is empty and entries that aren't text are left out. */
export function readSkipped(): string[] {
  let list: unknown
  try {
    list = JSON.parse(storedValue.get(storageKeys.checkSkipped, 'session') ?? '[]')
  } catch {
    list = []
  }
  return Array.isArray(list) ? list.filter((k): k is string => typeof k === 'string') : []
}

/** Adds a question to the skipped list; only the last 500 are kept. */
export function skipQuestion(key: string): string[] {
  const keys = [...readSkipped().filter((k) => k !== key), key].slice(-500)
  storedValue.set(storageKeys.checkSkipped, JSON.stringify(keys), 'session')
  return keys
}
