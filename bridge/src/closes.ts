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

// WhatsApp's code for each way it ends a connection (a failure's reason, a
// stream error's code, or the library's own for a lost line) and what the
// program makes of it; the program's names of the same reasons are
// ReasonName's in internal/wa/info.cc. A code not here is a connect failure,
// tried again in time.
const CODES: ReadonlyMap<number, Close['kind']> = new Map([
  [401, 'logged_out'], // LOGGED_OUT
  [402, 'temporary_ban'], // TEMP_BANNED
  [403, 'logged_out'], // MAIN_DEVICE_GONE: the account's main phone is gone, and the device with it
  [405, 'client_outdated'], // CLIENT_OUTDATED
  [406, 'logged_out'], // UNKNOWN_LOGOUT
  // Drops of the connection itself, not refusals: the bridge connects again
  // (408 also ends an unscanned run of QR codes).
  [408, 'disconnected'],
  [428, 'disconnected'],
  [440, 'stream_replaced'], // every conflict, see below
  [500, 'disconnected'],
  [503, 'disconnected'],
  [515, 'restart'],
])

export function classifyClose(c: CloseInput): Close {
  if (c.endedByUs) return { kind: 'ended' }
  const code = c.statusCode ?? 428
  const kind = CODES.get(code) ?? 'connect_failure'
  switch (kind) {
    case 'logged_out':
      return { kind, reason: code }
    case 'stream_replaced':
      // Every conflict is 440; the phone removing the device is a logout.
      return attr(c.data, 'type') === 'device_removed' ? { kind: 'logged_out', reason: 401 } : { kind }
    case 'temporary_ban':
      return { kind, code: int(attr(c.data, 'code')), expire: int(attr(c.data, 'expire')) }
    case 'disconnected':
      return code === 408 && c.message === 'QR refs attempts ended' ? { kind: 'qr_timeout' } : { kind }
    case 'connect_failure':
      return { kind, reason: code, message: c.message ?? '' }
    default:
      return { kind } as Close
  }
}

// How long the bridge waits before reconnecting after its n-th ordinary drop
// in a row (from 0): 1 s, doubling, at most 60 s.
export function reconnectDelayMs(n: number): number {
  return Math.min(60_000, 1000 * 2 ** Math.min(n, 6))
}
