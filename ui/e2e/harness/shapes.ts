// Checks a recorded answer against the live server's: every key the server
// sends must be in the recording, with the same kind of value. Keys the server
// leaves out when empty may be missing from the live answer. Objects whose keys
// are data (ids, labels) are named as maps and compared by their values.

type Kind = 'null' | 'array' | 'object' | 'number' | 'string' | 'boolean'

interface Shape {
  kinds: Set<Kind>
  keys: Map<string, Shape>
  items: Shape | null
}

function kindOf(v: unknown): Kind {
  if (v === null) return 'null'
  if (Array.isArray(v)) return 'array'
  return typeof v as Kind
}

const empty = (): Shape => ({ kinds: new Set(), keys: new Map(), items: null })

function add(s: Shape, v: unknown, path: string, maps: readonly RegExp[]) {
  const k = kindOf(v)
  s.kinds.add(k)
  if (k === 'array') {
    for (const x of v as unknown[]) add((s.items ??= empty()), x, path + '[]', maps)
  } else if (k === 'object') {
    const entries = Object.entries(v as Record<string, unknown>)
    if (maps.some((m) => m.test(path))) {
      for (const [, x] of entries) add((s.items ??= empty()), x, path + '{}', maps)
    } else {
      for (const [key, x] of entries) {
        if (!s.keys.has(key)) s.keys.set(key, empty())
        add(s.keys.get(key)!, x, path + '.' + key, maps)
      }
    }
  }
}

function compare(rec: Shape, live: Shape, path: string, out: string[]) {
  for (const k of live.kinds) {
    if (!rec.kinds.has(k) && rec.kinds.size > 0) out.push(`${path}: the server sends ${k}, the recording has ${[...rec.kinds].join(' or ')}`)
  }
  for (const [key, s] of live.keys) {
    const r = rec.keys.get(key)
    if (!r) out.push(`${path}.${key}: sent by the server, missing from the recording`)
    else compare(r, s, path + '.' + key, out)
  }
  if (live.items && rec.items) compare(rec.items, live.items, path + '[]', out)
}

/** The differences between a recorded answer and a live one; [] when the recording covers the live answer. */
export function shapeDifferences(recorded: unknown, live: unknown, maps: readonly RegExp[] = []): string[] {
  const r = empty()
  const l = empty()
  add(r, recorded, '$', maps)
  add(l, live, '$', maps)
  const out: string[] = []
  compare(r, l, '$', out)
  return out
}

/** Maps every answer with messages has: mentions by person id. */
export const messageMaps = [/\.mentions$/]
