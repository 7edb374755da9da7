// How a closed connection is reported: the one table from the library's close
// codes to the program's events. The library reports every close once, as a
// status code with the stanza's data (a failure's attributes, or a stream
// error's child node).

export type Close =
  | { kind: 'logged_out'; reason: number }
  | { kind: 'stream_replaced' }
  | { kind: 'client_outdated' }
  | { kind: 'temporary_ban'; code: number; expire: number }
  | { kind: 'connect_failure'; reason: number; message: string }
  | { kind: 'qr_timeout' }
  | { kind: 'restart' } // reconnect at once, report nothing
  | { kind: 'disconnected' } // an ordinary drop: report it and reconnect
  | { kind: 'ended' } // ended by the program: report nothing

export type CloseInput = {
  statusCode?: number
  message?: string
  data?: unknown
  endedByUs: boolean
}

function attr(data: unknown, name: string): string | undefined {
  if (typeof data !== 'object' || data === null) return undefined
  const d = data as Record<string, unknown>
  const attrs = (typeof d.attrs === 'object' && d.attrs !== null ? d.attrs : d) as Record<string, unknown>
  const v = attrs[name]
  return typeof v === 'string' || typeof v === 'number' ? String(v) : undefined
}

function int(s: string | undefined): number {
  const n = Number.parseInt(s ?? '', 10)
  return Number.isFinite(n) ? n : 0
}

// Drops of the connection itself, not a refusal: reconnected by the bridge.
const ORDINARY = new Set([408, 428, 500, 503])

export function classifyClose(c: CloseInput): Close {
  if (c.endedByUs) return { kind: 'ended' }
  const code = c.statusCode ?? 428
  if (code === 401) return { kind: 'logged_out', reason: 401 }
  if (code === 440) {
    // Every conflict is 440; the phone removing the device is a logout.
    return attr(c.data, 'type') === 'device_removed' ? { kind: 'logged_out', reason: 401 } : { kind: 'stream_replaced' }
  }
  if (code === 402) return { kind: 'temporary_ban', code: int(attr(c.data, 'code')), expire: int(attr(c.data, 'expire')) }
  if (code === 405) return { kind: 'client_outdated' }
  if (code === 408 && c.message === 'QR refs attempts ended') return { kind: 'qr_timeout' }
  if (code === 515) return { kind: 'restart' }
  if (ORDINARY.has(code)) return { kind: 'disconnected' }
  return { kind: 'connect_failure', reason: code, message: c.message ?? '' }
}

// How long the bridge waits before reconnecting after its n-th ordinary drop
// in a row (from 0): 1 s, doubling, at most 60 s.
export function reconnectDelayMs(n: number): number {
  return Math.min(60_000, 1000 * 2 ** Math.min(n, 6))
}
