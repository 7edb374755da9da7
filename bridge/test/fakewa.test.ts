import { test } from 'node:test'
import assert from 'node:assert/strict'
import { start } from './fakewa/index.js'
import { connect, freshAuth, pairAndLogin, end } from './fakewa/client.js'

test('smoke', async () => {
  const wa = await start()
  try {
    const { link, restart } = await pairAndLogin(wa)
    assert.equal(restart.statusCode, 515)
    await end(link)
  } finally {
    await wa.stop()
  }
})
