import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, makeRich, openOn, test } from './harness/fixtures'
import { rich } from './harness/seed'
import type { Program } from './harness/server'

const heading = (page: Page) => page.locator('#match-heading')
const albumQuestion = `Is this message about these ${rich.albumSize} photos?`
const singleQuestion = 'Is this message about this photo?'
const skippedKey = 'pellistan.check.skipped'

/** The review requests the page makes: the queue's loads and the answers. */
function reviewRequests(page: Page) {
  const seen = { loads: 0, answers: [] as unknown[] }
  page.on('request', (r) => {
    const u = new URL(r.url())
    if (u.pathname !== '/api/review') return
    if (r.method() === 'POST') seen.answers.push(r.postDataJSON())
    else if (!u.searchParams.has('answered')) seen.loads++
  })
  return seen
}

async function openCheck(context: import('@playwright/test').BrowserContext, program: Program) {
  const page = await context.newPage()
  const seen = reviewRequests(page)
  await openOn(context, program)
  await page.goto(program.base + '/check')
  await expect(heading(page)).toHaveText(albumQuestion)
  return { page, seen }
}

test.describe('match photos: the question', () => {
  test('an album of 16 through the screen check: its words, 12 tiles, the stretch and the way to the chat', async ({ context, rich: program }) => {
    const page = await openOn(context, program, '/check')
    await checkScreen(page, program.base + '/check', 'match-photos', {
      ready: async (p) => {
        await expect(heading(p)).toHaveText(albumQuestion)
        await expect(p.getByRole('region', { name: 'The messages in question' }).locator('.match-row').first()).toBeVisible()
      },
    })
    await expect(page.locator('.match-tiles .media-tile')).toHaveCount(12)
    await expect(page.locator('.match-progress-line')).toContainText('7 questions left')
    await expect(page.locator('.match-sent')).toHaveText(`${rich.albumSender} sent them on 2 April 2024 at 09:00`)
    // The text's row is marked and carries its code chip.
    const textRow = page.locator('.match-stretch .mark-text')
    await expect(textRow).toContainText('Fridge at Uttara is not cooling')
    await expect(textRow.getByRole('link', { name: rich.albumCode })).toBeVisible()
    await expect(page.locator('.match-stretch .mark-photo .match-thumb.asked')).toHaveCount(rich.albumSize)
    // The way to the chat carries the question, encoded.
    const open = page.getByRole('link', { name: 'Open the chat where they were sent' })
    const to = new URL((await open.getAttribute('href'))!, program.base)
    expect(to.searchParams.get('ask')).toMatch(new RegExp(`^${to.searchParams.get('m')}:\\d+$`))
    expect(to.search).toContain('ask=' + encodeURIComponent(to.searchParams.get('ask')!))
    // A tile opens the lightbox over the shown photos.
    await page.locator('.match-tiles .media-tile').nth(2).click()
    await expect(page.getByRole('dialog')).toContainText('3 of 12')
    // Y over the lightbox answers nothing.
    await page.keyboard.press('y')
    await page.keyboard.press('Escape')
    await expect(heading(page)).toHaveText(albumQuestion)
  })

  test('a skipped question goes last and stays behind the others after a reload in the tab', async ({ context, rich: program }) => {
    const { page, seen } = await openCheck(context, program)
    await page.getByRole('button', { name: 'Not sure, skip' }).click()
    await expect(heading(page)).toHaveText(singleQuestion)
    await expect(page.locator('.match-stretch .mark-text')).toContainText('Panel 1 after cleaning')
    const stored = await page.evaluate((k) => JSON.parse(sessionStorage.getItem(k)!) as string[], skippedKey)
    expect(stored).toHaveLength(1)
    await page.reload()
    await expect(heading(page)).toHaveText(singleQuestion)
    await expect(page.locator('.match-stretch .mark-text')).toContainText('Panel 1 after cleaning')
    expect(seen.answers).toEqual([])
  })

  test('600 stored skips are written back as the last 500', async ({ context, rich: program }) => {
    await context.addInitScript((k) => {
      if (sessionStorage.getItem('seeded') === null) {
        sessionStorage.setItem('seeded', '1')
        sessionStorage.setItem(k, JSON.stringify(Array.from({ length: 600 }, (_, i) => `${i + 100000}:1`)))
      }
    }, skippedKey)
    const { page } = await openCheck(context, program)
    await page.keyboard.press('s')
    await expect(heading(page)).toHaveText(singleQuestion)
    const stored = await page.evaluate((k) => JSON.parse(sessionStorage.getItem(k)!) as string[], skippedKey)
    expect(stored).toHaveLength(500)
    expect(stored[0]).toBe('100101:1')
    expect(stored[499]).toMatch(/^\d+:\d+$/)
    expect(Number(stored[499]!.split(':')[0])).toBeLessThan(100000)
  })

  test('a text far from its photos: two stretches with the time between, and the conversation says it came after', async ({ context, rich: program }) => {
    const { page } = await openCheck(context, program)
    // The far question has the lowest score: skip the six before it.
    for (let i = 0; i < 6; i++) {
      const before = await page.locator('.match-sent').textContent()
      await page.keyboard.press('s')
      if (i < 5) await expect(page.locator('.match-sent')).not.toHaveText(before!)
    }
    await expect(page.locator('.match-sent')).toHaveText(`${rich.farSender} sent it on 4 April 2024 at 10:00`)
    const stretch = page.getByRole('region', { name: 'The messages in question' })
    await expect(stretch.locator('.match-rows')).toHaveCount(2)
    await expect(stretch.locator('.match-between')).toHaveText(/^\d+ minutes later$/)
    await expect(stretch.locator('.match-rows').nth(1).locator('.mark-text')).toContainText(rich.farText)
    await expect(stretch.locator('.match-unsaved').first()).toHaveText('1 photo or file not saved')

    await page.getByText('More of the conversation').click()
    const around = page.getByRole('region', { name: 'The conversation where it was sent' })
    await expect(around.locator('.match-around-foot')).toHaveText(
      /^The message in question was sent \d+ minutes after these, so it isn’t in this stretch\. Show it in the chat$/,
    )
    // The list is scrolled so the photo's row stands a third down.
    const place = await around.locator('.match-around-list').evaluate((list) => {
      const row = list.querySelector<HTMLElement>('.mark-photo')!
      return { top: row.offsetTop - list.scrollTop, third: list.clientHeight / 3, scrolled: list.scrollTop }
    })
    expect(place.scrolled).toBeGreaterThan(0)
    expect(Math.abs(place.top - place.third)).toBeLessThan(2)
    const show = around.getByRole('link', { name: 'Show it in the chat' })
    const to = new URL((await show.getAttribute('href'))!, program.base)
    expect(to.searchParams.get('ask')).toBe(`${to.searchParams.get('ask')!.split(':')[0]}:${to.searchParams.get('m')}`)
  })

  test('nothing to check', async ({ app }) => {
    await checkScreen(app, '/check', 'match-photos-none', {
      ready: async (p) => {
        await expect(p.getByRole('heading', { name: 'Nothing to check' })).toBeVisible()
      },
    })
    await expect(app.getByRole('link', { name: 'Back to the start' })).toHaveAttribute('href', '/')
  })
})

test.describe('match photos: answering', () => {
  // Each test brings the rich exports into a program of its own first, which
  // takes most of a minute under the sanitizers.
  test.describe.configure({ timeout: 240_000 })
  let program: Program
  test.beforeEach(async ({ seed }, info) => {
    program = await makeRich(seed, `match-${info.workerIndex}-${info.testId}`)
  })
  test.afterEach(async () => program.stop())

  test('Y in a box or with Ctrl held answers nothing; Y alone answers yes', async ({ context }) => {
    const { page, seen } = await openCheck(context, program)
    await page.locator('#global-search').click()
    await page.keyboard.type('y')
    await page.locator('#global-search').fill('')
    await page.locator('#global-search').blur()
    await page.keyboard.press('Control+y')
    await page.keyboard.press('Alt+y')
    // A round trip to be sure nothing was on its way.
    await page.evaluate(() => fetch('/api/status').then((r) => r.ok))
    expect(seen.answers).toEqual([])
    await expect(heading(page)).toHaveText(albumQuestion)

    await page.keyboard.press('y')
    await expect(page.getByText('Answered yes: linked.')).toBeVisible()
    expect(seen.answers).toEqual([expect.objectContaining({ accept: true })])
    await expect(heading(page)).toHaveText(singleQuestion)
  })

  test('Undo from the toast puts the question first again and adds one back', async ({ context }) => {
    const { page, seen } = await openCheck(context, program)
    const badge = page.getByLabel(/to check$/)
    await expect(badge).toHaveText('7')
    await page.getByRole('button', { name: 'No', exact: true }).click()
    await expect(page.getByText('Answered no: kept apart.')).toBeVisible()
    await expect(page.locator('.match-progress-line')).toContainText('6 questions left · 1 answered')
    await expect(badge).toHaveText('6')
    await page.getByRole('button', { name: 'Undo' }).click()
    await expect(heading(page)).toHaveText(albumQuestion)
    await expect(page.locator('.match-progress-line')).toHaveText(/^7 questions left\s*Keys:/)
    await expect(badge).toHaveText('7')
    expect(seen.answers).toEqual([expect.objectContaining({ accept: false }), expect.objectContaining({ undo: true })])
  })

  test('answering down to three unskipped questions loads the queue again, and the last answer thanks', async ({ context }) => {
    const { page, seen } = await openCheck(context, program)
    for (let i = 1; i <= 7; i++) {
      await page.keyboard.press('y')
      await expect(page.locator('.match-progress-line, .empty-state').first()).toContainText(i < 7 ? `${7 - i} question${7 - i === 1 ? '' : 's'} left · ${i} answered` : 'All checked')
      if (i < 4) expect(seen.loads, `after answer ${i}`).toBe(1)
      if (i === 4) await expect.poll(() => seen.loads).toBe(2)
    }
    await expect(page.getByRole('heading', { name: 'All checked. Thank you.' })).toBeVisible()
    await expect(page.getByText('You answered 7 questions. Photos and the messages about them are linked accordingly.')).toBeVisible()
  })

  test('an answer changed and taken back in the Answered view', async ({ context }) => {
    const { page } = await openCheck(context, program)
    await page.getByRole('button', { name: 'Yes, they go together' }).click()
    await expect(page.getByText('Answered yes: linked.')).toBeVisible()
    await page.getByRole('button', { name: 'Answered' }).click()
    const row = page.locator('.answered-row')
    await expect(row).toHaveCount(1)
    await expect(row).toContainText(`Yes, they go together · ${rich.albumSender}’s message, 2 April 2024 09:08`)
    await checkScreen(page, program.base + '/check', 'match-photos-answered', {
      ready: async (p) => {
        await p.getByRole('button', { name: 'Answered' }).click()
        await expect(p.locator('.answered-row')).toHaveCount(1)
      },
    })
    await page.getByRole('button', { name: 'Answered' }).click()
    await row.getByRole('button', { name: 'Change to no' }).click()
    await expect(page.getByText('Changed to no: kept apart.')).toBeVisible()
    await expect(row).toContainText('No · ')
    await row.getByRole('button', { name: 'Undo' }).click()
    await expect(page.getByText('Taken back: it’s a question again.')).toBeVisible()
    await expect(page.getByRole('heading', { name: 'No answers yet' })).toBeVisible()
    await page.getByRole('button', { name: /^Questions/ }).click()
    await expect(heading(page)).toHaveText(albumQuestion)
    await expect(page.locator('.match-progress-line')).toContainText('7 questions left')
  })
})
