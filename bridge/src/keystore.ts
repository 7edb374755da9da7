// The library's key store as the bridge sees it: the program keeps the keys
// in its session store, and the bridge keeps what it has read or written in
// memory, so that a message costs no read of the pipe once its sender's keys
// are known. Ids the program does not have are remembered as absent too: the
// library asks for some (LID mappings, token keys) at every message.
//
// Writes go to the program first and reach the memory only once it has
// stored them, so the memory never holds a state the session store lacks (a
// transaction that doesn't commit, because the program didn't save its
// message, never writes at all). A write whose answer is lost drops the whole
// memory: the store may or may not hold it, and only the store can tell.

export type KeyData = Record<string, Record<string, unknown>>

export type KeyPipe = {
  // The stored values of one type; ids not stored are left out.
  get(type: string, ids: string[]): Promise<Record<string, unknown>>
  // Stores the data in one transaction of the session store.
  set(data: KeyData): Promise<void>
}

// How many values the memory keeps; the least recently used go first.
const MAX_ENTRIES = 5_000

export class KeyStore {
  // type + '\0' + id → the value, or null when the store has none; in the
  // order of use, the most recent last.
  private memory = new Map<string, unknown>()

  constructor(private pipe: KeyPipe) {}

  // Forgets everything, as for another device's keys.
  clear(): void {
    this.memory.clear()
  }

  async get(type: string, ids: string[]): Promise<Record<string, unknown>> {
    const out: Record<string, unknown> = {}
    const missing: string[] = []
    for (const id of ids) {
      const k = `${type}\0${id}`
      if (!this.memory.has(k)) {
        missing.push(id)
        continue
      }
      const v = this.memory.get(k)
      this.remember(k, v)
      if (v !== null && v !== undefined) out[id] = v
    }
    if (missing.length === 0) return out
    const fetched = await this.pipe.get(type, missing)
    for (const id of missing) {
      const v = fetched[id]
      this.remember(`${type}\0${id}`, v ?? null)
      if (v !== null && v !== undefined) out[id] = v
    }
    return out
  }

  async set(data: KeyData): Promise<void> {
    try {
      await this.pipe.set(data)
    } catch (e) {
      this.memory.clear()
      throw e
    }
    for (const [type, items] of Object.entries(data)) {
      for (const [id, v] of Object.entries(items ?? {})) this.remember(`${type}\0${id}`, v ?? null)
    }
  }

  private remember(k: string, v: unknown): void {
    this.memory.delete(k)
    this.memory.set(k, v)
    if (this.memory.size > MAX_ENTRIES) {
      const oldest = this.memory.keys().next()
      if (!oldest.done) this.memory.delete(oldest.value)
    }
  }
}
