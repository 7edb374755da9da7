import fs from 'node:fs'
import path from 'node:path'
import type { Browser, Locator, Page } from '@playwright/test'
import type { ChatRow } from '../src/api/types'
import { expect, openOn, test } from './harness/fixtures'
import { pairedAtOnce, Program } from './harness/server'

/** A chat export of the given lines under the test's own output folder; the path of its .txt. */
function chatExport(name: string, lines: string[], files: Record<string, Buffer> = {}): string {
  const dir = path.join(test.info().outputDir, name)
  fs.mkdirSync(dir, { recursive: true })
  for (const [file, data] of Object.entries(files)) fs.writeFileSync(path.join(dir, file), data)
  const txt = path.join(dir, `WhatsApp Chat with ${name}.txt`)
  fs.writeFileSync(txt, lines.join('\n') + '\n')
  return Object.keys(files).length > 0 ? dir : txt
}

async function withCopy(browser: Browser, program: Promise<Program>, viewport: { width: number; height: number }, address: string, fn: (page: Page, p: Program) => Promise<void>) {
  const p = await program
  const context = await browser.newContext({ baseURL: p.base, viewport })
  try {
    await fn(await openOn(context, p, address), p)
  } finally {
    await context.close()
    await p.stop()
  }
}

async function openChat(p: Program, name: string): Promise<string> {
  const chats = await p.api<ChatRow[]>('/api/chats')
  const c = chats.find((x) => x.name === name)
  if (!c) throw new Error(`no chat ${name}`)
  await p.api('/api/chat/keep', { id: c.id, mode: 'full' })
  return '/chats/' + encodeURIComponent(c.id)
}

async function top(l: Locator): Promise<number> {
  const box = await l.boundingBox()
  if (!box) throw new Error('not drawn')
  return box.y
}

const phone = { width: 390, height: 844 }
const desktop = { width: 1366, height: 768 }

/** Three people in a group: the chat offers its sender filter, and, brought in from an export, a note on its older history. */
const threeOf = (name: string) =>
  chatExport(name, ['05/03/2024, 10:00 - Rahim Uddin: one', '05/03/2024, 10:01 - Karim Sheikh: two', '05/03/2024, 10:02 - Salma Akter: three'])

test.describe('screen faults', () => {
  test('a .txt brought in from the page is listed under "Brought in before" by its file, as a zip is', async ({ browser }) => {
    await withCopy(browser, Program.make('txt-name'), desktop, '/settings#old-messages', async (app) => {
      const zone = app.getByRole('button', { name: 'Drop a WhatsApp chat export here, or click to choose it' })
      const [chooser] = await Promise.all([app.waitForEvent('filechooser'), zone.click()])
      const lines = ['12/03/2024, 10:00 - Karim: The compressor is noisy', '12/03/2024, 10:05 - Rina: Sending a technician']
      await chooser.setFiles([{ name: 'WhatsApp Chat with Asha.txt', mimeType: 'text/plain', buffer: Buffer.from(lines.join('\n') + '\n') }])
      const section = app.locator('#old-messages')
      await expect(section.locator('.job-row.done')).toContainText('2 messages, 2 of them new')
      // Each run under "Brought in before" is named in bold above its summary.
      await expect(section.locator('.run-list li strong')).toHaveText(['WhatsApp Chat with Asha.txt'])
    })
  })

  test('a saved picture that can’t be previewed says so and how to see it, unlike one still on its way', async ({ browser }) => {
    const photos = chatExport(
      'Odd photos',
      [
        '05/03/2024, 10:00 - Rahim Uddin: IMG-20240305-WA0001.jpg (file attached)',
        '05/03/2024, 10:01 - Rahim Uddin: IMG-20240305-WA0002.heic (file attached)',
      ],
      { 'IMG-20240305-WA0001.jpg': Buffer.from('these bytes are no picture at all'.repeat(20)), 'IMG-20240305-WA0002.heic': Buffer.from('not a picture either'.repeat(20)) },
    )
    await withCopy(browser, Program.make('no-preview', { exports: [photos] }), desktop, '/', async (app, p) => {
      await app.goto(await openChat(p, 'Odd photos'))
      const tiles = app.locator('.media-tile')
      await expect(tiles).toHaveCount(2)
      for (const tile of await tiles.all()) {
        await expect(tile).toContainText('No preview · open it to save the file')
        await expect(tile.locator('.no-preview')).toHaveAttribute('title', 'It can’t be previewed here. Open it and choose Save, then open the saved file with a photo viewer.')
      }
    })
  })

  test('on a phone the More panel draws the Match photos count on the Match photos row', async ({ browser, rich }) => {
    const status = await rich.api<{ toCheck: number }>('/api/status')
    expect(status.toCheck).toBeGreaterThan(0)
    const context = await browser.newContext({ baseURL: rich.base, viewport: phone })
    const app = await openOn(context, rich, '/')
    await app.getByRole('button', { name: /^More/ }).click()
    const panel = app.locator('#rail-more')
    const row = panel.getByRole('link', { name: /^Match photos/ })
    const badge = panel.locator('.badge')
    await expect(badge).toHaveText(String(status.toCheck))
    const [r, b] = [await row.boundingBox(), await badge.boundingBox()]
    expect(b!.y).toBeGreaterThanOrEqual(r!.y)
    expect(b!.y + b!.height).toBeLessThanOrEqual(r!.y + r!.height)
    expect(b!.x).toBeGreaterThan(r!.x + r!.width / 2)
    await context.close()
  })

  test('once paired, an empty archive’s Home no longer sends the reader to link WhatsApp below', async ({ browser }) => {
    await withCopy(browser, Program.make('home-paired', { simulator: pairedAtOnce }), desktop, '/', async (app) => {
      await expect(app.getByText('Done. New messages are saved as they arrive, along with the photos, videos and voice messages in them.')).toBeVisible()
      await expect(app.getByRole('heading', { name: 'Your archive is ready to fill.', level: 1 })).toBeVisible()
      await expect(app.locator('.home-lead')).toHaveText(
        'WhatsApp is linked, so new messages start arriving here as they are sent. Bring in an iPhone backup to add everything older, photos included.',
      )
    })
  })

  test('Settings writes the linked account the way every other screen writes a number', async ({ browser }) => {
    await withCopy(browser, Program.make('account', { simulator: [{ pairing: { pair_after_ms: 200, push_name: 'Owner', account: '8801799999999' } }] }), desktop, '/settings#whatsapp', async (app) => {
      const section = app.locator('#whatsapp')
      await expect(section.getByText(/^Owner, \+880 1799-999999 · linked and online since /)).toBeVisible()
      await expect(section).not.toContainText('8801799999999')
    })
  })

  test('on a phone the chat’s head, filters and note leave the messages most of the screen, and the note can be put away', async ({ browser }) => {
    await withCopy(browser, Program.make('phone-head', { exports: [threeOf('Night crew')] }), phone, '/', async (app, p) => {
      await app.goto(await openChat(p, 'Night crew'))
      const note = app.getByRole('note')
      await expect(note).toContainText('Older messages can be asked for from your phone')
      const transcript = app.getByRole('log')
      expect(await top(transcript)).toBeLessThan(200)
      // The sender filter waits behind its toggle.
      await expect(app.getByRole('combobox', { name: 'Show messages from' })).toHaveCount(0)
      await app.getByRole('button', { name: 'Filters' }).click()
      await expect(app.getByRole('combobox', { name: 'Show messages from' })).toBeVisible()
      await app.getByRole('button', { name: 'Filters' }).click()
      await note.getByRole('button', { name: 'Put this note away' }).click()
      await expect(note).toHaveCount(0)
      expect(await top(transcript)).toBeLessThan(130)
      await app.reload()
      await expect(app.getByRole('log')).toBeVisible()
      await expect(app.getByRole('note')).toHaveCount(0)
      // What the head leaves out is in its menu.
      await app.getByRole('button', { name: 'More for this chat' }).click()
      await expect(app.getByRole('menuitem', { name: 'Save a copy' })).toBeVisible()
      await expect(app.getByRole('menuitem', { name: 'About this chat' })).toBeVisible()
    })
  })

  test('a long chat name gives way in the desktop head: its tools keep one row', async ({ browser }) => {
    const name = 'Dhaka North service centre, refrigerator complaints and spare parts for the whole district'
    await withCopy(browser, Program.make('long-name', { exports: [threeOf(name)] }), desktop, '/', async (app, p) => {
      await app.goto(await openChat(p, name))
      const head = app.locator('.chat-head')
      const tools = ['Find', 'Go to day', 'About', 'Save a copy', 'More for this chat'].map((t) => head.getByRole('button', { name: t, exact: true }))
      const tops = await Promise.all(tools.map(top))
      for (const t of tops) expect(Math.abs(t - tops[0]!)).toBeLessThan(2)
      expect((await head.boundingBox())!.height).toBeLessThan(100)
      await expect(head.getByRole('heading', { name })).toBeVisible()
    })
  })
})
