import fs from 'node:fs'
import path from 'node:path'
import type { Page } from '@playwright/test'
import type { ApiMsg, ChatRow } from '../src/api/types'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { paths } from './harness/paths'
import { files, rich, serviceChat } from './harness/seed'
import { Program } from './harness/server'

const months = (page: Page) => page.locator('.wall-month')

/** The /api/media requests the page makes, as asked. */
function mediaRequests(page: Page): URL[] {
  const seen: URL[] = []
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (u.pathname === '/api/media') seen.push(u)
  })
  return seen
}

/**
 * Expects a month's heading to read text, scrolling down from the top until the
 * wall draws it (only the rows near the view are drawn), then bringing it to the
 * middle of the view so that it stays drawn. Once all pages in question have come.
 */
async function expectMonth(page: Page, label: string, text: string) {
  await expect(page.getByRole('status').filter({ hasText: 'Loading more' })).toHaveCount(0)
  const heading = page.locator('.wall-month', { hasText: label })
  await page.locator('#page').evaluate((el) => el.scrollTo({ top: 0 }))
  await expect(async () => {
    if ((await heading.count()) === 0) await page.locator('#page').evaluate((el) => el.scrollBy({ top: 500 }))
    await heading.evaluate((el) => el.scrollIntoView({ block: 'center' }), undefined, { timeout: 1_000 })
    await expect(heading).toHaveText(text, { timeout: 1_000 })
  }).toPass({ timeout: 30_000 })
}

/** Scrolls the page area to its end. */
async function toTheEnd(page: Page) {
  await page.locator('#page').evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
}

test.describe('the photos page', () => {
  test('the wall through the screen check, grouped by month, newest first', async ({ context, rich: program }) => {
    const page = await openOn(context, program, '/photos')
    await checkScreen(page, program.base + '/photos', 'photos', {
      ready: async (p) => {
        await expect(months(p).first()).toHaveText('April 2024 22')
        await expect(p.getByRole('button', { name: /^Photos/ })).toHaveAttribute('aria-pressed', 'true')
      },
    })
    await expect(months(page).nth(1)).toHaveText('February 2024 98+')
    // Every tab shows its count; the missing files are counted, never listed.
    await expect(page.getByRole('group', { name: 'Kind' })).toHaveText('Photos272Videos0Voice messages0Files0')
    await expect(page.locator('.photos-missing')).toHaveText(`${rich.between} other photos, videos and files aren’t saved yet. An iPhone backup usually has them.`)
    await expect(page.getByRole('link', { name: 'An iPhone backup usually has them.' })).toHaveAttribute('href', '/settings#old-messages')
  })

  test('one page per approach of the marker, and "+" only while more can come', async ({ context, rich: program }) => {
    const page = await context.newPage()
    const asked = mediaRequests(page)
    await openOn(context, program)
    await page.goto(program.base + '/photos')
    await expect(months(page).nth(1)).toHaveText('February 2024 98+')
    expect(asked).toHaveLength(1)

    await toTheEnd(page)
    await expect.poll(() => asked.length).toBe(2)
    await expect(page.getByRole('status').filter({ hasText: 'Loading more' })).toHaveCount(0)
    // A round trip after the page has drawn: a second ask from the same approach would be on its way by now.
    await page.evaluate(() => fetch('/api/status').then((r) => r.ok))
    expect(asked).toHaveLength(2)
    expect(asked[1]!.searchParams.get('before')).toMatch(/^\d+:\d+$/)
    await expectMonth(page, 'January 2024', 'January 2024 118+')
    await expectMonth(page, 'February 2024', 'February 2024 100')

    await toTheEnd(page)
    await expect.poll(() => asked.length).toBe(3)
    await expectMonth(page, 'January 2024', 'January 2024 150')
    await expect(page.getByRole('status').filter({ hasText: 'Loading more' })).toHaveCount(0)
  })

  test('a tab starts again from the newest, and every tab keeps its count', async ({ context, rich: program }) => {
    const page = await context.newPage()
    const asked = mediaRequests(page)
    await openOn(context, program)
    await page.goto(program.base + '/photos')
    await expect(months(page).nth(1)).toHaveText('February 2024 98+')
    await toTheEnd(page)
    await expect.poll(() => asked.length).toBe(2)
    await expectMonth(page, 'January 2024', 'January 2024 118+')

    await page.getByRole('button', { name: /^Videos/ }).click()
    await expect(page).toHaveURL(/\/photos\?kind=video$/)
    await expect(page.getByRole('heading', { name: 'Nothing here yet' })).toBeVisible()
    await expect(page.getByRole('group', { name: 'Kind' })).toHaveText('Photos272Videos0Voice messages0Files0')

    await page.getByRole('button', { name: /^Photos/ }).click()
    await expect(page).toHaveURL(/\/photos$/)
    await expect(months(page).nth(1)).toHaveText('February 2024 98+')
    const last = asked[asked.length - 1]!
    expect(last.searchParams.get('kinds')).toBe('photo')
    expect(last.searchParams.has('before')).toBe(false)
  })

  test('a chosen chat is named in the missing line and kept in the address', async ({ context, rich: program }) => {
    const page = await openOn(context, program, '/photos')
    await page.getByLabel('Chat').selectOption({ label: rich.fieldChat })
    await expect(page).toHaveURL(/\/photos\?chats=/)
    await expect(page.locator('.photos-missing')).toHaveText(
      `${rich.between} other photos, videos and files in ${rich.fieldChat} aren’t saved yet. An iPhone backup usually has them.`,
    )
    // The stock list holds no media, so it isn't offered.
    await expect(page.getByLabel('Chat').locator('option')).toHaveText(['All chats', rich.fieldChat])
  })

  test('one person only, and its cross shows everyone again', async ({ context, rich: program }) => {
    const people = await program.api<{ id: string; name: string }[]>('/api/people')
    const tariq = people.find((p) => p.name === rich.singleSender)!
    const page = await openOn(context, program, '/photos?people=' + tariq.id)
    await expect(months(page)).toHaveText(['April 2024 5'])
    await page.getByRole('button', { name: 'One person only' }).click()
    await expect(page).toHaveURL(/\/photos$/)
    await expect(months(page).first()).toHaveText('April 2024 22')
  })

  test('the lightbox steps through the loaded photos and names their chat', async ({ context, rich: program }) => {
    const page = await openOn(context, program, '/photos')
    await page.locator('.wall-tile').first().locator('button').click()
    const box = page.getByRole('dialog')
    await expect(box).toContainText(rich.fieldChat)
    await expect(box).toContainText('1 of 120')
    await page.keyboard.press('ArrowRight')
    await expect(box).toContainText('2 of 120')
    await page.keyboard.press('Escape')
    await expect(box).toHaveCount(0)
  })

  test('never more than six pictures asked for at once while scrolling through the wall', async ({ context, rich: program }) => {
    const page = await context.newPage()
    const asked = mediaRequests(page)
    let answered = 0
    page.on('requestfinished', (r) => {
      if (new URL(r.url()).pathname === '/api/media') answered++
    })
    let open = 0
    let most = 0
    const isPicture = (url: string) => /\/(thumb|media)\//.test(new URL(url).pathname)
    page.on('request', (r) => {
      if (!isPicture(r.url())) return
      open++
      most = Math.max(most, open)
    })
    const done = (r: { url(): string }) => {
      if (isPicture(r.url())) open--
    }
    page.on('requestfinished', done)
    page.on('requestfailed', done)
    await openOn(context, program)
    await page.setViewportSize({ width: 1440, height: 900 })
    await page.goto(program.base + '/photos')
    await expect(months(page).nth(1)).toHaveText('February 2024 98+')
    for (const pages of [2, 3]) {
      // From the end of what is drawn: the page before must have come and been drawn,
      // else the scroll lands above a page still on its way, out of reach of the marker.
      await expect.poll(() => answered).toBe(pages - 1)
      await expect(page.getByRole('status').filter({ hasText: 'Loading more' })).toHaveCount(0)
      await toTheEnd(page)
      await expect.poll(() => asked.length).toBe(pages)
    }
    await expect.poll(() => answered).toBe(3)
    await expect(page.getByRole('status').filter({ hasText: 'Loading more' })).toHaveCount(0)
    // The pictures in view at the end all come.
    await expect(page.locator('.wall-tile img').last()).toHaveJSProperty('complete', true)
    expect(most).toBeGreaterThan(0)
    expect(most).toBeLessThanOrEqual(6)
    // Far fewer tiles are drawn than loaded.
    expect(await page.locator('.wall-tile').count()).toBeLessThan(150)
  })
})

test.describe('voice messages and files', () => {
  test('players and cards with a link to the message in its chat', async ({ app }) => {
    await checkScreen(app, '/photos?kind=voice', 'photos-voice', {
      ready: async (p) => {
        await expect(p.locator('.wall-card')).toHaveCount(1)
      },
    })
    const link = app.locator('.wall-card-link')
    await expect(link).toHaveText(`Karim Sheikh in ${serviceChat}, 5 Mar 2024`)
    await expect(app.getByRole('button', { name: 'Play voice message' })).toBeVisible()
    await app.getByRole('button', { name: /^Files/ }).click()
    await expect(app.locator('.wall-card .file-name')).toHaveText('Warranty card.pdf')
    await expect(app.locator('.wall-card-link')).toHaveText(`Rahim Uddin in ${serviceChat}, 5 Mar 2024`)
    await app.locator('.wall-card-link').click()
    await expect(app).toHaveURL(/\/chats\/[^?]+\?m=\d+$/)
  })
})

// Photo tiles take only the record's thumbnail: a photo the program can't
// shrink (HEIC) has none and shows its kind's tile saying it can't be
// previewed, and so does one whose thumbnail fails (a file that isn't the
// picture its name says).
test.describe('photo tiles', () => {
  const senders = { good: 'Good Picture', heic: 'Heic Sender', broken: 'Broken Picture' }
  const thumbExport = (seedPhoto: string) => {
    const dir = path.join(paths.out, 'thumbs-export-1', 'Thumbs')
    fs.mkdirSync(dir, { recursive: true })
    fs.copyFileSync(seedPhoto, path.join(dir, 'IMG-20240308-WA0001.jpg'))
    // A HEIC box header and little else: nothing here decodes it.
    fs.writeFileSync(path.join(dir, 'IMG-20240308-WA0002.heic'), Buffer.concat([Buffer.from('\0\0\0\x18ftypheic\0\0\0\0mif1heic', 'binary'), Buffer.alloc(512, 7)]))
    fs.writeFileSync(path.join(dir, 'IMG-20240308-WA0003.jpg'), Buffer.from('not a picture at all '.repeat(30)))
    const lines = [
      `08/03/2024, 09:00 - ${senders.good}: IMG-20240308-WA0001.jpg (file attached)`,
      `08/03/2024, 09:20 - ${senders.heic}: IMG-20240308-WA0002.heic (file attached)`,
      `08/03/2024, 09:40 - ${senders.broken}: IMG-20240308-WA0003.jpg (file attached)`,
      '08/03/2024, 10:00 - Good Picture: that is all',
    ]
    fs.writeFileSync(path.join(dir, 'WhatsApp Chat with Thumbs.txt'), lines.join('\n') + '\n')
    return dir
  }
  const rows: { name: string; sender: string; picture: boolean }[] = [
    { name: 'a thumbnail', sender: senders.good, picture: true },
    { name: 'no thumbnail (HEIC)', sender: senders.heic, picture: false },
    { name: 'a thumbnail that fails to load', sender: senders.broken, picture: false },
  ]

  test('in the chat and on the wall: the picture, else the kind’s tile saying it can’t be previewed, never a broken image', async ({ browser, seed }) => {
    const thumbs = await Program.make('thumbs', { exports: [thumbExport(path.join(seed.exports[0]!, files.codePhoto))] })
    try {
      const chats = await thumbs.api<ChatRow[]>('/api/chats')
      const id = chats.find((c) => c.name === 'Thumbs')!.id
      await thumbs.api('/api/chat/keep', { id, mode: 'full' })
      const context = await browser.newContext()
      const page = await openOn(context, thumbs, '/')
      const made: string[] = []
      page.on('request', (r) => {
        if (new URL(r.url()).pathname.startsWith('/thumb/')) made.push(r.url())
      })
      for (const screen of [`/chats/${encodeURIComponent(id)}`, '/photos']) {
        await page.goto(thumbs.base + screen)
        for (const row of rows) {
          const tile = page.getByRole('button', { name: `Photo from ${row.sender}` }).first()
          await tile.scrollIntoViewIfNeeded()
          if (row.picture) {
            await expect(tile.locator('img')).toHaveJSProperty('complete', true)
            expect(await tile.locator('img').evaluate((i: HTMLImageElement) => i.naturalWidth), `${screen}: ${row.name}`).toBeGreaterThan(0)
            await expect(tile.locator('.tile-kind')).toHaveCount(0)
          } else {
            await expect(tile.locator('.tile-kind'), `${screen}: ${row.name}`).toHaveText('PhotoNo preview · open it to save the file')
            await expect(tile.locator('img')).toHaveCount(0)
          }
        }
      }
      // No thumbnail address is made up from a file's: the HEIC one is never asked for.
      const heic = (await thumbs.api<{ messages: ApiMsg[] }>(`/api/chat/messages?id=${encodeURIComponent(id)}`)).messages.find((m) => m.who.name === senders.heic)!
      expect(heic.media?.thumb).toBeUndefined()
      const heicFile = heic.media!.url!.replace('/media/', '')
      expect(made.filter((u) => u.includes(heicFile))).toEqual([])
      await context.close()
    } finally {
      await thumbs.stop()
    }
  })
})
