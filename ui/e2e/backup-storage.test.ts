import fs from 'node:fs'
import path from 'node:path'
import type { Page, Request } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { Program } from './harness/server'
import type { StorageAnswer } from '../src/api/types'

// Every test here changes its archive, so each has a copy of its own.

const storagePosts = (page: Page) => {
  const sent: unknown[] = []
  page.on('request', (r: Request) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/storage')) sent.push(JSON.parse(r.postData() ?? 'null'))
  })
  return sent
}

const goodToast = (page: Page, text: string) => page.getByRole('status').locator('.toast.good', { hasText: text })
const badToast = (page: Page, text: string) => page.getByRole('status').locator('.toast.bad', { hasText: text })

/** Waits until no job runs, so none ends (and shows its toast) while a screen is being looked at. */
const jobsDone = (program: Program) =>
  expect.poll(async () => (await program.api<{ jobs: { done: boolean }[] }>('/api/status')).jobs.filter((j) => !j.done).length).toBe(0)

const settingsDrawn = async (page: Page) => {
  await expect(page.getByRole('heading', { name: 'Settings and safety', level: 1 })).toBeVisible()
  await expect(page.locator('#page [aria-busy="true"]')).toHaveCount(0)
}

test.describe('the backup section', () => {
  test('a first backup: the daily switch shows on and can’t be changed, the request turns it on, then the head, switch and new-folder note follow', async ({
    browser,
    seed,
  }) => {
    test.setTimeout(240_000)
    const copy = await Program.make('backup-first', { exports: seed.exports })
    try {
      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/settings#backup')
      const section = page.locator('#backup')
      const field = section.getByRole('textbox', { name: 'Folder to back up to' })
      const now = section.getByRole('button', { name: 'Back up now' })
      const daily = section.getByRole('switch', { name: 'Back up every day' })
      const newFolder = section.getByText('The next backup goes to the new folder.')

      await expect(section.getByText('Not backed up yet.')).toBeVisible()
      await expect(daily).toBeChecked()
      await expect(daily).toBeDisabled()
      await expect(section.getByText('Turned on with your first backup; you can turn it off here afterwards.')).toBeVisible()
      await expect(field).toHaveValue('')
      await expect(now).toBeDisabled()
      await expect(newFolder).toHaveCount(0)

      const target = path.join(copy.home, 'USB', 'Backups')
      const sent = storagePosts(page)
      await field.fill(target)
      await now.click()
      await expect(goodToast(page, 'Backing up. It carries on if you leave this page.')).toBeVisible()
      expect(sent).toEqual([{ action: 'backup', dir: target, auto: true }])

      await expect(section.getByText(/^Last backed up just now, with [\d,]+ photos and files\.$/)).toBeVisible({ timeout: 60_000 })
      await expect(section.getByText(/^The last try failed/)).toHaveCount(0)
      await expect(daily).toBeChecked()
      await expect(daily).toBeEnabled()
      await expect(section.getByText('Once a day, while Pellistan runs, when that folder’s drive is there.')).toBeVisible()
      expect(fs.existsSync(path.join(target, 'Pellistan backup', 'How to restore.txt'))).toBe(true)
      const stored = await copy.api<StorageAnswer>('/api/storage')
      expect([stored.backup.dir, stored.backup.auto]).toEqual([target, true])

      // Another folder typed while one is stored says where the next backup goes, until it's the stored one again.
      await field.fill(path.join(copy.home, 'Other'))
      await expect(newFolder).toBeVisible()
      await field.fill(target)
      await expect(newFolder).toHaveCount(0)

      // The field follows the stored folder after a reload.
      await page.reload()
      await expect(field).toHaveValue(target)
      await expect(newFolder).toHaveCount(0)

      await daily.click()
      await expect(goodToast(page, 'Daily backups are off.')).toBeVisible()
      await expect(daily).not.toBeChecked()
      expect(sent.at(-1)).toEqual({ action: 'backup-auto', auto: false })
      expect((await copy.api<StorageAnswer>('/api/storage')).backup.auto).toBe(false)

      await jobsDone(copy)
      await checkScreen(page, '/settings#backup', 'settings-backup', {
        ready: async (p) => {
          await settingsDrawn(p)
          await expect(p.locator('#backup').getByText(/^Last backed up/)).toBeVisible()
        },
      })
      await context.close()
    } finally {
      await copy.stop()
    }
  })

  test('a refused folder and a folder box that can’t open show the sentence as a toast and keep the field as typed', async ({ browser }) => {
    // No folder box on this PATH, no desktop bus and no display: the box can't be shown.
    const noTools = path.join(test.info().outputDir, 'empty-path')
    fs.mkdirSync(noTools, { recursive: true })
    const copy = await Program.make('backup-refused', { env: { PATH: noTools } })
    try {
      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/settings#backup')
      const section = page.locator('#backup')
      const field = section.getByRole('textbox', { name: 'Folder to back up to' })
      const now = section.getByRole('button', { name: 'Back up now' })
      await expect(section.getByText('Not backed up yet.')).toBeVisible()

      for (const [label, typed, sentence] of [
        ['a bare folder name', 'Backups', 'Give the whole folder path, starting with /, for example /media/you/USB/Backups.'],
        ['a network folder', '//server/share/Backups', 'Back up to a drive on this computer or a USB drive, not a network folder.'],
        [
          'a folder inside the archive',
          path.join(copy.dataDir, 'spare') + '/',
          'That folder is inside the archive itself. Choose another drive, so a backup survives if this one fails.',
        ],
        ['the archive folder itself, quoted', `  "${copy.dataDir}"  `, 'That folder is inside the archive itself.'],
      ] as const) {
        await test.step(label, async () => {
          await field.fill(typed)
          await now.click()
          await expect(badToast(page, sentence).last()).toBeVisible()
          await expect(field).toHaveValue(typed)
          await expect(now).toBeEnabled()
        })
      }
      const stored = await copy.api<StorageAnswer>('/api/storage')
      expect(stored.backup.dir ?? '').toBe('')
      expect(stored.backup.last).toBeUndefined()
      await expect(section.getByText('Not backed up yet.')).toBeVisible()

      // While the box is being asked for, the button says so and is off; the answer is held until that's seen.
      let letGo = () => {}
      const held = new Promise<void>((resolve) => (letGo = resolve))
      await page.route('**/api/storage', async (route) => {
        if (route.request().method() === 'POST') await held
        await route.continue()
      })
      await field.fill('/media/you/USB/typed')
      const choose = section.getByRole('button', { name: 'Choose folder…' })
      await choose.click()
      const waiting = section.getByRole('button', { name: 'Choose in the box that opened…' })
      await expect(waiting).toBeDisabled()
      letGo()
      await expect(badToast(page, "The folder box couldn't be shown here. Type the folder instead, for example /media/you/USB/Backups.")).toBeVisible()
      await expect(choose).toBeEnabled()
      await expect(field).toHaveValue('/media/you/USB/typed')
      await context.close()
    } finally {
      await copy.stop()
    }
  })

  test('a backup that fails shows its error in the head, and no success', async ({ browser, seed }) => {
    test.setTimeout(120_000)
    const copy = await Program.make('backup-failed', { exports: seed.exports })
    try {
      // One of the archive's own files gone: the backup copies the rest and reports it.
      const vault = path.join(copy.dataDir, 'vault')
      const first = fs.readdirSync(vault, { recursive: true, withFileTypes: true }).find((e) => e.isFile())
      expect(first, 'the seeded archive keeps files').toBeDefined()
      fs.rmSync(path.join(first!.parentPath, first!.name))

      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/settings#backup')
      const section = page.locator('#backup')
      await section.getByRole('textbox', { name: 'Folder to back up to' }).fill(path.join(copy.home, 'USB', 'Backups'))
      await section.getByRole('button', { name: 'Back up now' }).click()
      await expect(section.getByText(/^The last try failed: 1 file couldn.t be found in the archive.s own folder/)).toBeVisible({ timeout: 60_000 })
      await expect(section.getByText('Not backed up yet.')).toBeVisible()
      await expect(section.getByRole('button', { name: 'Back up now' })).toBeEnabled()
      await page.reload()
      await expect(section.getByText(/^The last try failed: /)).toBeVisible()
      await context.close()
    } finally {
      await copy.stop()
    }
  })

  test('readable copies: each choice saves at once, and “Only the chats I pick” with none ticked saves an empty list', async ({ browser, seed }) => {
    const copy = await Program.make('backup-copies', { exports: seed.exports })
    try {
      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/settings#backup')
      const section = page.locator('#backup')
      const group = section.getByRole('group', { name: 'Readable copies of chats' })
      const mode = (name: string) => group.getByRole('button', { name, exact: true })
      await expect(mode('None')).toHaveAttribute('aria-pressed', 'true')
      const sent = storagePosts(page)

      await mode('Only the chats I pick').click()
      await expect(goodToast(page, 'Saved. The next backup uses it.')).toBeVisible()
      expect(sent).toEqual([{ action: 'copies', copies: 'chosen', chats: [] }])
      const stored = await copy.api<StorageAnswer>('/api/storage')
      expect([stored.backup.copies, stored.backup.copyChats]).toEqual(['chosen', []])
      await page.reload()
      await expect(mode('Only the chats I pick')).toHaveAttribute('aria-pressed', 'true')
      await expect(mode('None')).toHaveAttribute('aria-pressed', 'false')

      // The chats to tick are those kept in full that have messages.
      const chats = await copy.api<{ id: string; name: string; keep: string; count: number }[]>('/api/chats')
      const full = chats.filter((c) => c.keep === 'full' && c.count > 0)
      const boxes = section.locator('.chat-picks').getByRole('checkbox')
      if (full.length === 0) {
        await expect(section.getByText('No tracked chats with messages yet.')).toBeVisible()
      } else {
        await expect(boxes).toHaveCount(full.length)
        await section.getByRole('checkbox', { name: full[0]!.name }).check()
        await expect.poll(() => sent.at(-1)).toEqual({ action: 'copies', copies: 'chosen', chats: [full[0]!.id] })
        await expect.poll(async () => (await copy.api<StorageAnswer>('/api/storage')).backup.copyChats).toEqual([full[0]!.id])
        await section.getByRole('checkbox', { name: full[0]!.name }).uncheck()
        await expect.poll(() => sent.at(-1)).toEqual({ action: 'copies', copies: 'chosen', chats: [] })
      }

      await mode('Every tracked chat').click()
      await expect.poll(() => sent.at(-1)).toEqual({ action: 'copies', copies: 'tracked', chats: [] })
      await expect(mode('Every tracked chat')).toHaveAttribute('aria-pressed', 'true')
      await expect(section.locator('.chat-picks')).toHaveCount(0)
      await context.close()
    } finally {
      await copy.stop()
    }
  })
})

test.describe('the storage section', () => {
  test('the figures, the hold set to for good, and clearing previews empties their figure', async ({ browser, seed }) => {
    test.setTimeout(240_000)
    const copy = await Program.make('storage', { exports: seed.exports })
    try {
      // Previews on disk before the program measures its folder.
      await copy.stop()
      const thumbs = path.join(copy.dataDir, 'thumbs', 'ab')
      fs.mkdirSync(thumbs, { recursive: true })
      fs.writeFileSync(path.join(thumbs, 'ab'.padEnd(64, '0') + '-240.jpg'), Buffer.alloc(300 * 1024, 7))
      await copy.start()

      const context = await browser.newContext({ baseURL: copy.base })
      const page = await openOn(context, copy, '/settings#storage')
      const section = page.locator('#storage')
      await expect(section.getByText(/^Pellistan uses .+\. .+ free on this drive \(\d+%\)\. /)).toBeVisible()
      await expect(section.getByRole('img', { name: 'What the archive\'s space is used for' })).toBeVisible()
      const key = section.locator('.usage-key li')
      await expect(key.filter({ hasText: 'Photos, videos and files' })).toHaveCount(1)
      await expect(key.filter({ hasText: 'Previews (made again when needed)' })).toHaveCount(1)
      await expect(section.getByRole('heading', { name: 'Chats taking the most room' })).toBeVisible()
      await expect(section.locator('.room-table tbody tr').first().getByRole('link')).toHaveAttribute('href', /^\/chats\//)
      await expect(section.locator('.data-dir')).toHaveText(copy.dataDir)

      await jobsDone(copy)
      await checkScreen(page, '/settings#storage', 'settings-storage', { ready: settingsDrawn })
      await page.goto('/settings#storage')

      const sent = storagePosts(page)
      // The hold: for good.
      const hold = section.getByRole('combobox', { name: 'How long to keep photos of chats you don\'t track' })
      await hold.selectOption({ label: 'Keep them for good' })
      await expect(goodToast(page, 'Changed. The photos held now follow the new setting.')).toBeVisible()
      expect(sent).toEqual([{ action: 'hold', days: 0 }])
      await expect(section.getByText(/They’re kept for good\./)).toBeVisible()
      await expect(section.getByText(/Each is let go/)).toHaveCount(0)
      await page.reload()
      await expect(hold).toHaveValue('0')
      await expect(hold.locator('option:checked')).toHaveText('Keep them for good')

      // Clearing the previews.
      const clear = section.getByRole('button', { name: /^Clear previews \(.+\)$/ })
      await clear.click()
      await expect(goodToast(page, 'Previews cleared. They’re made again as photos are shown.')).toBeVisible()
      expect(sent.at(-1)).toEqual({ action: 'clear-previews' })
      await expect(clear).toHaveCount(0)
      await expect(key.filter({ hasText: 'Previews (made again when needed)' })).toHaveCount(0)
      expect((await copy.api<StorageAnswer>('/api/storage')).usage.previews).toBe(0)
      expect(fs.existsSync(path.join(copy.dataDir, 'thumbs'))).toBe(false)
      await context.close()
    } finally {
      await copy.stop()
    }
  })
})
