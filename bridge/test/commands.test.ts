import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { COMMANDS, runCommand } from '../src/commands.js'
import { BridgeError } from '../src/wire.js'
import type { Link } from '../src/link.js'

// The first column of the table of commands in PROTOCOL.md, in its order.
function documentedCommands(): string[] {
  const text = readFileSync(new URL('../../PROTOCOL.md', import.meta.url), 'utf8')
  const start = text.indexOf('\n## Commands')
  assert.ok(start >= 0, 'PROTOCOL.md has no section of commands')
  const end = text.indexOf('\n## ', start + 1)
  const section = text.slice(start, end < 0 ? undefined : end)
  return [...section.matchAll(/^\| `([a-z_]+)` \|/gm)].map((m) => m[1] as string)
}

test('the command table and PROTOCOL.md name the same commands, row for row', () => {
  const documented = documentedCommands()
  assert.ok(documented.length > 0, 'no command rows found in PROTOCOL.md')
  assert.deepEqual(Object.keys(COMMANDS), documented)
})

test('a name that is no command is refused as unknown, names every object has among them', async () => {
  const link = {} as Link // never reached for an unknown command
  for (const name of ['no_such_command', '', 'toString', 'constructor', '__proto__', 'hasOwnProperty', 'HELLO']) {
    await assert.rejects(
      runCommand(link, name, {}),
      (e: unknown) => e instanceof BridgeError && e.kind === 'unknown_command',
      JSON.stringify(name),
    )
  }
})
