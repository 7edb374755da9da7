// The bridge's logging: every line goes to the program as a log line on the
// event pipe, never to stdout or stderr. The library's logger is given
// summaries in which binary values show as their length and fields named
// like a secret show as "[redacted]"; console.* (which the Signal library
// uses to print whole sessions, private keys included) is replaced before
// the library loads and keeps only its plain texts.

export type Level = 'debug' | 'info' | 'warn' | 'error'
export type Sink = (level: Level, module: string, text: string) => void

let sink: Sink | undefined
let debugOn = false

export function setSink(s: Sink, debug: boolean): void {
  sink = s
  debugOn = debug
}

export function write(level: Level, module: string, text: string): void {
  if (level === 'debug' && !debugOn) return
  sink?.(level, module, text)
}

const SECRET_NAME = /qr|pair|secret|key|token|^iv$|cipher|payload|auth|cred|session|^code$|passw|noise|priv|sign|ref|plaintext|msg|message|buffer|content/i
const MAX_TEXT = 300

// Runs that could be a key, a QR reference or a code in hex or Base64 (the
// library's XML dumps show binary content as hex) show as their length.
const LONG_TOKEN = /[A-Za-z0-9+/=_-]{16,}/g

function clip(s: string): string {
  const t = s.replace(LONG_TOKEN, (run) => `[${run.length} chars]`)
  return t.length > MAX_TEXT ? t.slice(0, MAX_TEXT) + `…(${t.length} chars)` : t
}

// A value as it may be logged.
export function summarise(value: unknown, depth = 0): unknown {
  if (value === null || value === undefined) return value
  if (typeof value === 'string') return clip(value)
  if (typeof value === 'number' || typeof value === 'boolean') return value
  if (typeof value === 'bigint') return value.toString()
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) return `<${value.byteLength} bytes>`
  if (value instanceof Error) return clip(`${value.name}: ${value.message}`)
  if (typeof value !== 'object') return `<${typeof value}>`
  if (depth >= 3) return '<…>'
  if (Array.isArray(value)) return value.slice(0, 20).map((v) => summarise(v, depth + 1))
  const out: Record<string, unknown> = {}
  let n = 0
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (n++ >= 30) break
    out[k] = SECRET_NAME.test(k) ? '[redacted]' : summarise(v, depth + 1)
  }
  return out
}

function text(obj: unknown, msg?: string): string {
  if (typeof obj === 'string') return clip(obj)
  const s = JSON.stringify(summarise(obj)) ?? ''
  return msg ? `${clip(msg)} ${s}` : s
}

// Warnings of the library about a choice the bridge made on purpose and
// makes good itself: debug lines, not trouble shown at every connect. The
// library is told to sync no history because the program downloads each blob
// itself, and the bridge hands the library each blob's number mappings
// (history.ts).
const ANSWERED = [/shouldSyncHistoryMsg/]

function warnLevel(obj: unknown, msg?: string): Level {
  const said = typeof obj === 'string' ? obj : (msg ?? '')
  return ANSWERED.some((r) => r.test(said)) ? 'debug' : 'warn'
}

// The logger interface the library asks for, with modules below "client".
export type LibLogger = {
  level: string
  child(obj: Record<string, unknown>): LibLogger
  trace(obj: unknown, msg?: string): void
  debug(obj: unknown, msg?: string): void
  info(obj: unknown, msg?: string): void
  warn(obj: unknown, msg?: string): void
  error(obj: unknown, msg?: string): void
}

export function libLogger(module: string): LibLogger {
  return {
    level: debugOn ? 'trace' : 'info',
    child(obj) {
      const name = typeof obj.class === 'string' ? obj.class : undefined
      return libLogger(name ? `${module}/${name}` : module)
    },
    // The library calls these for every frame: nothing is made of them
    // unless debug lines are wanted.
    trace: (obj, msg) => {
      if (debugOn) write('debug', module, text(obj, msg))
    },
    debug: (obj, msg) => {
      if (debugOn) write('debug', module, text(obj, msg))
    },
    info: (obj, msg) => write('info', module, text(obj, msg)),
    warn: (obj, msg) => write(warnLevel(obj, msg), module, text(obj, msg)),
    error: (obj, msg) => write('error', module, text(obj, msg)),
  }
}

function consoleLine(level: Level) {
  return (...args: unknown[]) =>
    write(level, 'console', args.map((a) => (typeof a === 'string' ? clip(a) : `<${typeof a}>`)).join(' '))
}

// Replaces every console method; runs when this module is first imported.
function replaceConsole(): void {
  const c = console as unknown as Record<string, unknown>
  for (const name of Object.keys(c)) {
    if (typeof c[name] === 'function') c[name] = () => {}
  }
  c.log = consoleLine('debug')
  c.debug = consoleLine('debug')
  c.trace = consoleLine('debug')
  c.info = consoleLine('debug')
  c.warn = consoleLine('warn')
  c.error = consoleLine('error')
}
replaceConsole()
