import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import { expect, signIn, test } from './harness/fixtures'
import { files, serviceChat } from './harness/seed'

test.describe('a chat copy', () => {
  test('opens from its unpacked zip without the network: the font loads, the files show', async ({ context, program }) => {
    await signIn(context, program)
    const chats = (await (await context.request.get(program.base + '/api/chats')).json()) as { id: string; name: string }[]
    const chat = chats.find((c) => c.name === serviceChat)
    expect(chat).toBeTruthy()
    const res = await context.request.get(
      `${program.base}/export?chats=${encodeURIComponent(chat!.id)}&title=${encodeURIComponent(serviceChat)}`,
    )
    expect(res.status()).toBe(200)
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellistan-copy-'))
    try {
      fs.writeFileSync(path.join(dir, 'copy.zip'), await res.body())
      execFileSync('unzip', ['-q', path.join(dir, 'copy.zip'), '-d', path.join(dir, 'copy')])
      await context.setOffline(true)
      const page = await context.newPage()
      await page.goto(pathToFileURL(path.join(dir, 'copy', 'Open me.html')).href)
      await expect(page.getByRole('heading', { level: 1, name: serviceChat })).toBeVisible()

      const fontLoaded = await page.evaluate(async () => {
        await document.fonts.load('16px "Anek Bangla"')
        await document.fonts.ready
        let loaded = false
        document.fonts.forEach((f) => {
          if (f.family.replace(/"/g, '') === 'Anek Bangla' && f.status === 'loaded') loaded = true
        })
        return loaded
      })
      expect(fontLoaded).toBe(true)

      const pictures = await page.locator('img').all()
      expect(pictures.length).toBeGreaterThan(0)
      for (const img of pictures) {
        await img.scrollIntoViewIfNeeded()
        await expect.poll(() => img.evaluate((e: HTMLImageElement) => e.complete && e.naturalWidth > 0)).toBe(true)
      }
      await expect(page.locator('video')).not.toHaveCount(0)
      await expect(page.locator('audio')).toHaveCount(1)
      await expect(page.locator('a.file', { hasText: files.document })).toHaveCount(1)
      await expect(page.getByText('Photo not saved in the archive')).toHaveCount(1)
    } finally {
      await context.setOffline(false)
      fs.rmSync(dir, { recursive: true, force: true })
    }
  })
})
