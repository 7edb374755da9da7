// The library's patches: in place in the installed library, and doing what
// they are for, so that a bridge built without them fails here.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
// @ts-expect-error: the patch tool is plain JavaScript
import { applyPatches, patches } from '../patch.mjs'

test('every library patch is in place, from the pinned original', () => {
  // npm test runs in the bridge's folder.
  assert.doesNotThrow(() => applyPatches({ check: true, dir: process.cwd() }))
})

// The library sends "hist_sync" in one place only; with the patch, nowhere.
test('the library sends no "hist_sync" receipt of its own', () => {
  const dir = join(process.cwd(), 'node_modules/@whiskeysockets/baileys/lib')
  const recv = readFileSync(join(dir, 'Socket/messages-recv.js'), 'utf8')
  assert.equal(/sendReceipt\([^)]*'hist_sync'\)/.test(recv), false, 'the automatic history receipt is still there')
  assert.ok((patches as { why: string }[]).length > 0)
})
