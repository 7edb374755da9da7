// Pellistan's link to WhatsApp: runs the linked-device library and speaks to
// the program over fd 3 (commands) and fd 4 (events); PROTOCOL.md describes
// the lines. The program keeps the session (credentials and keys) and starts
// and ends this process; it exits when the command pipe closes.
//
// The connection and its events are link.ts, the commands commands.ts, what
// only tests may ask test_switch.ts, and the library's types library.ts.
import './log.js'
import * as log from './log.js'
import { Wire } from './wire.js'
import { Link } from './link.js'
import { runCommand } from './commands.js'

declare const __LIBRARY_VERSION__: string
declare const __PINNED_VERSION__: string

if (__LIBRARY_VERSION__ !== __PINNED_VERSION__) {
  process.stderr.write(`bridge: built with library ${__LIBRARY_VERSION__}, pinned ${__PINNED_VERSION__}\n`)
  process.exit(3)
}

const lib = await import('@whiskeysockets/baileys')

const wire = new Wire((cmd, a) => runCommand(link, cmd, a), () => shutdown())
log.setSink((level, module, text) => wire.send({ log: level, module, text }), process.env.PELLISTAN_DEBUG !== undefined && process.env.PELLISTAN_DEBUG !== '')
const link = new Link(lib, wire)

function shutdown(): void {
  try {
    link.end()
  } finally {
    process.exit(0)
  }
}
