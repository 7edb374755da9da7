import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { rich, serviceChat } from './harness/seed'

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
