// A small gate for requests: at most `limit` holders at once, the others wait
// in the order they asked.

export interface Slots {
  /** Calls granted once a slot is free; the returned function gives the slot back, or stops waiting. */
  take(granted: () => void): () => void
  /** Holders right now. */
  readonly held: number
}

export function makeSlots(limit: number): Slots {
  let held = 0
  const waiting: { granted: () => void }[] = []
  const next = () => {
    while (held < limit && waiting.length > 0) {
      const w = waiting.shift()!
      held++
      w.granted()
    }
  }
  return {
    take(granted) {
      const entry = { granted }
      let state: 'waiting' | 'held' | 'done' = 'waiting'
      entry.granted = () => {
        state = 'held'
        granted()
      }
      waiting.push(entry)
      next()
      return () => {
        if (state === 'held') {
          held--
          state = 'done'
          next()
        } else if (state === 'waiting') {
          const i = waiting.indexOf(entry)
          if (i >= 0) waiting.splice(i, 1)
          state = 'done'
        }
      }
    },
    get held() {
      return held
    },
  }
}

/** The gate for pictures and video previews of long walls: six, as many as one browser connects at once. */
export const mediaSlots = makeSlots(6)
