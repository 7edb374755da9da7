import type { Page, Request } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'
import { recorded, serveRecorded } from './harness/recorded'
import type { Seed } from './harness/seed'

// The posts screen against recorded answers of GET /api/posts.
type Answer = Record<string, unknown>

/** Answers /api/posts: the older page for a request with a cursor, else the first. */
async function servePosts(page: Page, seed: Seed, first: string, older = 'posts-older.json', pick?: (req: Request) => unknown) {
  const answers = { first: recorded<Answer>(first, seed), older: recorded<Answer>(older, seed) }
  return serveRecorded(page, {
    '/api/posts': (req) => pick?.(req) ?? (new URL(req.url()).searchParams.has('before') ? answers.older : answers.first),
  })
}

const chatB = '120363000000000012@g.us'

test.describe('the posts screen', () => {
  const ready = async (page: Page) => {
    await expect(page.getByRole('heading', { level: 1, name: 'Test reports' })).toBeVisible()
    await expect(page.getByText('5 reports, from')).toBeVisible()
  }
  for (const [view, address] of [
    ['list', '/tests'],
    ['table', '/tests?view=table'],
  ] as const) {
    test(`the ${view} through the screen check`, async ({ app, seed }) => {
      // Four sizes and themes, each with axe and a keyboard sweep.
      test.slow()
      await servePosts(app, seed, 'posts-tests.json')
      await checkScreen(app, address, 'posts-' + view, { ready })
    })
  }

  test('with no chat of the role only the head and how to mark one show', async ({ app, seed }) => {
    await servePosts(app, seed, 'posts-none.json')
    await app.goto('/other')
    await expect(app.getByRole('heading', { level: 1 })).toHaveText('Other chats')
    await expect(app.getByRole('heading', { level: 2 })).toHaveText('No chats are marked “Other” yet')
    await expect(app.getByRole('link', { name: 'Chats', exact: true }).last()).toHaveAttribute('href', '/chats')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveCount(0)
    await expect(app.getByRole('searchbox', { name: 'Search posts' })).toHaveCount(0)
    await expect(app.locator('.posts-count')).toHaveCount(0)
  })

  test('one tracked chat: no chat choice, and the count line in the singular', async ({ app, seed }) => {
    const log = await servePosts(app, seed, 'posts-one.json')
    await app.goto('/tests')
    await expect(app.locator('.posts-count')).toHaveText('1 report, from Fridge tests.')
    await expect(app.getByRole('group', { name: 'Chat' })).toHaveCount(0)
    await app.goto('/tests?from=2024-03-01')
    await expect(app.locator('.posts-count')).toHaveText('1 report match, from Fridge tests.')
    expect(log.gets.at(-1)).toBe('/api/posts?role=tests&from=2024-03-01')
  })

  test('two tracked chats: choosing one, and pressing it again shows all', async ({ app, seed }) => {
    const log = await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests')
    await expect(app.locator('.posts-count')).toHaveText('5 reports, from Fridge tests and Lab bench.')
    await expect(app.locator('.posts-attention')).toHaveText(
      'Old tests is marked test reports but not tracked, so its posts aren’t shown. Track it from the chat’s ⋯ menu.',
    )
    const group = app.getByRole('group', { name: 'Chat' })
    await expect(group.getByRole('button', { name: 'All chats' })).toHaveAttribute('aria-pressed', 'true')
    await group.getByRole('button', { name: 'Lab bench' }).click()
    await expect(app).toHaveURL(new RegExp('/tests\\?chats=' + encodeURIComponent(chatB) + '$'))
    await expect(group.getByRole('button', { name: 'Lab bench' })).toHaveAttribute('aria-pressed', 'true')
    await expect.poll(() => log.gets.at(-1)).toBe('/api/posts?role=tests&chats=' + encodeURIComponent(chatB))
    await group.getByRole('button', { name: 'Lab bench' }).click()
    await expect(app).toHaveURL(/\/tests$/)
    await expect(group.getByRole('button', { name: 'All chats' })).toHaveAttribute('aria-pressed', 'true')
  })

  test('three quick letters send one request 300 ms after the last, and the address keeps them', async ({ app, seed }) => {
    await app.clock.install()
    const log = await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests?view=table')
    await expect(app.locator('.posts-count')).toBeVisible()
    const find = app.getByRole('searchbox', { name: 'Search reports' })
    await find.pressSequentially('fan')
    await app.clock.runFor(299)
    expect(log.gets.filter((g) => g.includes('q='))).toEqual([])
    await app.clock.runFor(1)
    await expect.poll(() => log.gets.filter((g) => g.includes('q='))).toEqual(['/api/posts?role=tests&q=fan'])
    await expect(app).toHaveURL(/\/tests\?view=table&q=fan$/)
    await expect(app.locator('.posts-count')).toHaveText(/^5 reports match, from/)
  })

  test('a unit chip narrows to its code and the chip with × takes it back', async ({ app, seed }) => {
    const log = await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests')
    const units = app.locator('.posts-units')
    await expect(units).toContainText('Units named most:')
    const chip = units.getByRole('button', { name: '4711002AB1234 6' })
    await expect(chip).toHaveAttribute('title', 'Only the reports naming 4711002AB1234')
    await chip.click()
    await expect(app).toHaveURL(/\/tests\?code=4711002AB1234$/)
    await expect(units).toHaveCount(0)
    const chosen = app.getByRole('button', { name: '4711002AB1234 ×' })
    await expect(chosen).toHaveAttribute('aria-pressed', 'true')
    await expect.poll(() => log.gets.at(-1)).toBe('/api/posts?role=tests&code=4711002AB1234')
    await chosen.click()
    await expect(app).toHaveURL(/\/tests$/)
    await expect(app.locator('.posts-units')).toBeVisible()
  })

  test('cards: fields that are columns, else the messages’ own words', async ({ app, seed }) => {
    await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests')
    const cards = app.locator('.tl-item')
    await expect(cards).toHaveCount(3)
    const first = cards.nth(0)
    await expect(first.locator('.report-head')).toHaveText('5 March 2024, 11:00 · Rahim Uddin in Fridge tests · 1 photo or video')
    await expect(first.locator('.report-fields dt')).toHaveText(['Model', 'Barcode', 'Temp #'])
    await expect(first.locator('.report-text')).toHaveText('Compressor runs quietly')
    await expect(first.locator('.report-caption')).toHaveText('Label of the unit')
    await expect(first.getByRole('button', { name: 'Read around it (5 Mar 2024)' })).toBeVisible()
    // "Tester" is no column: no field list, the message's text instead of the rest.
    const second = cards.nth(1)
    await expect(second.locator('.report-fields')).toHaveCount(0)
    await expect(second.locator('.report-text')).toHaveText('Tester: Karim\nFan noisy after an hour')
    await second.getByRole('button', { name: /^Read around it/ }).click()
    await expect(app).toHaveURL(new RegExp('/chats/' + encodeURIComponent(chatB).replace(/\./g, '\\.') + '\\?m=503$'))
  })

  test('the table: short cells up to 16 characters, rows open on a click or Enter', async ({ app, seed }) => {
    await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests?view=table')
    const table = app.locator('table.report-table')
    await expect(table.locator('th')).toHaveText(['When', 'Posted by', 'Model', 'Barcode', 'Temp', 'Units', 'Photos, videos', 'Text'])
    const rows = table.locator('tbody tr')
    await expect(rows).toHaveCount(3)
    await expect(rows.nth(0).locator('td')).toHaveText(['5 March 202411:00', 'Rahim UddinFridge tests', 'WFC-3F5 seventeen', '4711002AB1234', '-18', '4711002AB1234', '1', /^Model: WFC-3F5 seventeen/])
    const cell = (r: number, c: number) => rows.nth(r).locator('td').nth(c)
    await expect(cell(0, 2)).not.toHaveClass(/short/)
    await expect(cell(2, 2)).toHaveText('16 characters ok')
    await expect(cell(2, 2)).toHaveClass(/short/)
    await expect(cell(1, 2)).toHaveText('')
    await expect(cell(1, 6)).toHaveText('')
    await expect(rows.nth(0)).toHaveAttribute('title', 'Open in the chat')
    await rows.nth(2).focus()
    await app.keyboard.press('Enter')
    await expect(app).toHaveURL(new RegExp('\\?m=504$'))
    await app.goBack()
    await rows.nth(1).click()
    await expect(app).toHaveURL(new RegExp('\\?m=503$'))
  })

  test('older reports come with the cursor the answer handed over, and the button goes with the last page', async ({ app, seed }) => {
    const log = await servePosts(app, seed, 'posts-tests.json')
    await app.goto('/tests')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveAttribute('href', '/api/posts?role=tests&format=csv')
    await app.getByRole('button', { name: 'Show older reports' }).click()
    await expect(app.locator('.tl-item')).toHaveCount(5)
    expect(log.gets.at(-1)).toBe('/api/posts?role=tests&before=1709611200000_504')
    await expect(app.getByRole('button', { name: 'Show older reports' })).toHaveCount(0)
    await expect(app.locator('.tl-item').nth(4).locator('.report-text')).toHaveText('Just a plain sentence')
    await expect(app.locator('.posts-note')).toHaveText(
      'Columns are the labels written again and again in these chats (Model, Barcode, Temp): any line like “Model: …” is read as a label and its value. Messages from the same person within 10 minutes of each other are taken as one report.',
    )
  })

  test('a failed older page keeps the reports and the button', async ({ app, seed }) => {
    const first = recorded<Answer>('posts-tests.json', seed)
    await servePosts(app, seed, 'posts-tests.json', 'posts-older.json', (req) =>
      new URL(req.url()).searchParams.has('before') ? [500, { error: 'Something went wrong reading the archive.' }] : first,
    )
    await app.goto('/tests')
    await app.getByRole('button', { name: 'Show older reports' }).click()
    await expect(app.getByRole('button', { name: 'Show older reports' })).toBeEnabled()
    await expect(app.locator('.tl-item')).toHaveCount(3)
  })

  test('filters that match nothing, a failed answer, and the other role', async ({ app, seed }) => {
    const empty = { ...recorded<Answer>('posts-tests.json', seed), reports: [], total: 0, units: [] }
    const log = await servePosts(app, seed, 'posts-tests.json', 'posts-older.json', (req) => {
      const q = new URL(req.url()).searchParams
      if (q.get('role') === 'other') return [500, { error: 'Something went wrong reading the archive.' }]
      return q.has('media') ? empty : undefined
    })
    await app.goto('/tests?media=1')
    await expect(app.getByRole('heading', { name: 'No reports match' })).toBeVisible()
    await expect(app.getByText('Try fewer words, or a wider period.')).toBeVisible()
    await expect(app.getByRole('button', { name: 'With photos or videos' })).toHaveAttribute('aria-pressed', 'true')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveCount(0)
    await app.getByRole('link', { name: 'Other chats' }).first().click()
    await expect(app.getByRole('alert')).toContainText('Something went wrong reading the archive.')
    expect(log.gets.at(-1)).toBe('/api/posts?role=other')
  })
})
