import fs from 'node:fs'
import path from 'node:path'
import { expect, openOn, test } from './harness/fixtures'
import { paths } from './harness/paths'
import { pairedAtOnce, Program } from './harness/server'

test.describe('an export that looks like a live chat', () => {
  test('“It’s this chat: join them” joins it, and the row is gone', async ({ browser }) => {
    // A group export named like a group the phone is in, sharing no messages with it.
    const dir = path.join(paths.out, 'gap-export', String(process.pid), 'Depot crew')
    fs.mkdirSync(dir, { recursive: true })
    const lines = [
      '10/03/2024, 09:00 - Sumi created group "Depot crew"',
      '10/03/2024, 09:01 - Sumi: Stock count on Monday',
      '10/03/2024, 09:02 - Arif: I will bring the scanner',
    ]
    fs.writeFileSync(path.join(dir, 'WhatsApp Chat with Depot crew.txt'), lines.join('\n') + '\n')
    const group = { jid: '120363000000000777@g.us', name: 'Depot crew', created: 1700000000 }
    const program = await Program.make('gap-join', { exports: [dir], simulator: [...pairedAtOnce, { groups: [group] }] })
    try {
      const context = await browser.newContext({ baseURL: program.base })
      const page = await openOn(context, program, '/settings#safety')
      const safety = page.locator('#safety')
      const join = safety.getByRole('button', { name: 'It’s this chat: join them' })
      // The suggestion comes once the phone has told the program about its groups.
      await expect(async () => {
        await page.reload()
        await expect(join).toBeVisible({ timeout: 2_000 })
      }).toPass({ timeout: 60_000 })
      const row = safety.locator('li', { has: page.getByRole('button', { name: 'It’s this chat: join them' }) })
      await expect(row).toContainText('Depot crew')
      await join.click()
      await expect(page.getByRole('status').getByText('Joined: the export’s messages are part of this chat now.')).toBeVisible()
      await expect(join).toHaveCount(0)
      // The export's two messages now belong to the live group; the export chat is gone.
      const chats = await program.api<{ id: string; count: number }[]>('/api/chats')
      expect(chats.map((c) => [c.id, c.count])).toEqual([[group.jid, 2]])
      await context.close()
    } finally {
      await program.stop()
    }
  })
})
