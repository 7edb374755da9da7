import type { Page } from '@playwright/test'
import type { PostsAnswer } from '../src/api/types'
import { checkScreen } from './harness/check-screen'
import { expect, onSeeded, signIn } from './harness/fixtures'
import { writeExport } from './harness/complaint-exports'
import { onePostProgram, postsChats, postsProgram } from './harness/posts-exports'
import { Program as Copy } from './harness/server'
import { watchRequests } from './harness/requests'
import type { Program } from './harness/server'

// The posts screen on a seeded archive of test-report chats (see
// posts-exports.ts), shared by the worker's tests: they only read it.
const test = onSeeded('posts', postsProgram).extend<{ ids: Seeded }>({
  ids: async ({ seeded }, use) => {
    await use(await seededIds(seeded))
  },
})

interface Seeded {
  lab: string
  /** The first page's answer, as the program gives it. */
  first: PostsAnswer
  /** The first messages of the newest three reports. */
  photoReport: number
  tester: number
  sixteen: number
}

async function seededIds(p: Program): Promise<Seeded> {
  const first = await p.api<PostsAnswer>('/api/posts?role=tests')
  const by = (text: string) => {
    const r = first.reports.find((x) => x.messages.some((m) => (m.text ?? '').includes(text)))
    if (!r) throw new Error(`no report with ${text}`)
    return r.id
  }
  return { lab: await p.chatId(postsChats.lab), first, photoReport: by('WFC-3F5 seventeen'), tester: by('Tester: Karim'), sixteen: by('16 characters ok') }
}

const postsGets = (page: Page) => watchRequests(page, ['/api/posts'])

test.describe('the posts screen', () => {
  const ready = async (page: Page) => {
    await expect(page.getByRole('heading', { level: 1, name: 'Test reports' })).toBeVisible()
    await expect(page.getByText('6 reports, from')).toBeVisible()
  }
  for (const [view, address] of [
    ['list', '/tests'],
    ['table', '/tests?view=table'],
  ] as const) {
    test(`the ${view} through the screen check`, async ({ app }) => {
      // Four sizes and themes, each with axe and a keyboard sweep.
      test.slow()
      await checkScreen(app, address, 'posts-' + view, { ready })
    })
  }

  test('with no chat of the role only the head and how to mark one show', async ({ app }) => {
    await app.goto('/other')
    await expect(app.getByRole('heading', { level: 1 })).toHaveText('Other chats')
    await expect(app.getByRole('heading', { level: 2 })).toHaveText('No chats are marked “Other” yet')
    await expect(app.getByRole('link', { name: 'Chats', exact: true }).last()).toHaveAttribute('href', '/chats')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveCount(0)
    await expect(app.getByRole('searchbox', { name: 'Search posts' })).toHaveCount(0)
    await expect(app.locator('.posts-count')).toHaveCount(0)
  })

  test('one tracked chat: no chat choice, and the count line in the singular', async ({ page, context }, info) => {
    const one = await onePostProgram(`posts-one${info.workerIndex}`)
    try {
      await signIn(context, one)
      const log = postsGets(page)
      await page.goto(one.base + '/tests')
      await expect(page.locator('.posts-count')).toHaveText('1 report, from Fridge tests.')
      await expect(page.getByRole('group', { name: 'Chat' })).toHaveCount(0)
      await page.goto(one.base + '/tests?from=2024-03-01')
      await expect(page.locator('.posts-count')).toHaveText('1 report match, from Fridge tests.')
      expect(log.gets.at(-1)).toBe('/api/posts?role=tests&from=2024-03-01')
    } finally {
      await one.stop()
    }
  })

  test('two tracked chats: choosing one, and pressing it again shows all', async ({ app, ids }) => {
    const log = postsGets(app)
    await app.goto('/tests')
    await expect(app.locator('.posts-count')).toHaveText('6 reports, from Fridge tests and Lab bench.')
    await expect(app.locator('.posts-attention')).toHaveText(
      'Old tests is marked test reports but not tracked, so its posts aren’t shown. Track it from the chat’s ⋯ menu.',
    )
    const group = app.getByRole('group', { name: 'Chat' })
    await expect(group.getByRole('button', { name: 'All chats' })).toHaveAttribute('aria-pressed', 'true')
    await group.getByRole('button', { name: 'Lab bench' }).click()
    await expect(app).toHaveURL(new RegExp('/tests\\?chats=' + encodeURIComponent(ids.lab) + '$'))
    await expect(group.getByRole('button', { name: 'Lab bench' })).toHaveAttribute('aria-pressed', 'true')
    await expect.poll(() => log.gets.at(-1)).toBe('/api/posts?role=tests&chats=' + encodeURIComponent(ids.lab))
    await group.getByRole('button', { name: 'Lab bench' }).click()
    await expect(app).toHaveURL(/\/tests$/)
    await expect(group.getByRole('button', { name: 'All chats' })).toHaveAttribute('aria-pressed', 'true')
  })

  test('three quick letters send one request 300 ms after the last, and the address keeps them', async ({ app }) => {
    await app.clock.install()
    const log = postsGets(app)
    await app.goto('/tests?view=table')
    await expect(app.locator('.posts-count')).toBeVisible()
    const find = app.getByRole('searchbox', { name: 'Search reports' })
    await find.pressSequentially('fan')
    await app.clock.runFor(299)
    expect(log.gets.filter((g) => g.includes('q='))).toEqual([])
    await app.clock.runFor(1)
    await expect.poll(() => log.gets.filter((g) => g.includes('q='))).toEqual(['/api/posts?role=tests&q=fan'])
    await expect(app).toHaveURL(/\/tests\?view=table&q=fan$/)
    await expect(app.locator('.posts-count')).toHaveText(/^2 reports match, from/)
  })

  test('a unit chip narrows to its code and the chip with × takes it back', async ({ app }) => {
    const log = postsGets(app)
    await app.goto('/tests')
    const units = app.locator('.posts-units')
    await expect(units).toContainText('Units named most:')
    const chip = units.getByRole('button', { name: '4711002AB1234 2' })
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

  test('cards: fields that are columns, else the messages’ own words', async ({ app, ids }) => {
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
    await expect(app).toHaveURL(new RegExp('/chats/' + encodeURIComponent(ids.lab).replace(/\./g, '\\.') + '\\?m=' + ids.tester + '$'))
  })

  test('the table: short cells up to 16 characters, rows open on a click or Enter', async ({ app, ids }) => {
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
    await expect(app).toHaveURL(new RegExp('\\?m=' + ids.sixteen + '$'))
    await app.goBack()
    await rows.nth(1).click()
    await expect(app).toHaveURL(new RegExp('\\?m=' + ids.tester + '$'))
  })

  test('older reports come with the cursor the answer handed over, and the button goes with the last page', async ({ app, ids }) => {
    const log = postsGets(app)
    await app.goto('/tests')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveAttribute('href', '/api/posts?role=tests&format=csv')
    await app.getByRole('button', { name: 'Show older reports' }).click()
    await expect(app.locator('.tl-item')).toHaveCount(6)
    expect(ids.first.before, 'the first page hands over a cursor').toBeTruthy()
    expect(log.gets.at(-1)).toBe('/api/posts?role=tests&before=' + encodeURIComponent(String(ids.first.before)))
    await expect(app.getByRole('button', { name: 'Show older reports' })).toHaveCount(0)
    await expect(app.locator('.tl-item').nth(5).locator('.report-text')).toHaveText('Just a plain sentence')
    await expect(app.locator('.posts-note')).toHaveText(
      'Columns are the labels written again and again in these chats (Model, Barcode, Temp): any line like “Model: …” is read as a label and its value. Messages from the same person within 10 minutes of each other are taken as one report.',
    )
  })

  // An answer that fails can't be seeded: those requests alone are answered here.
  test('a failed older page keeps the reports and the button', async ({ app }) => {
    await app.route(
      (url) => url.pathname === '/api/posts' && url.searchParams.has('before'),
      (route) => route.fulfill({ status: 500, json: { error: 'Something went wrong reading the archive.' } }),
    )
    await app.goto('/tests')
    await app.getByRole('button', { name: 'Show older reports' }).click()
    await expect(app.getByRole('button', { name: 'Show older reports' })).toBeEnabled()
    await expect(app.locator('.tl-item')).toHaveCount(3)
  })

  test('filters that match nothing, a failed answer, and the other role', async ({ app }) => {
    const log = postsGets(app)
    await app.route(
      (url) => url.pathname === '/api/posts' && url.searchParams.get('role') === 'other',
      (route) => route.fulfill({ status: 500, json: { error: 'Something went wrong reading the archive.' } }),
    )
    // The seeded photos were all sent in March.
    await app.goto('/tests?media=1&from=2024-06-01')
    await expect(app.getByRole('heading', { name: 'No reports match' })).toBeVisible()
    await expect(app.getByText('Try fewer words, or a wider period.')).toBeVisible()
    await expect(app.getByRole('button', { name: 'With photos or videos' })).toHaveAttribute('aria-pressed', 'true')
    await expect(app.getByRole('link', { name: 'Download for Excel' })).toHaveCount(0)
    await app.getByRole('link', { name: 'Other chats' }).first().click()
    await expect(app.getByRole('alert')).toContainText('Something went wrong reading the archive.')
    expect(log.gets.at(-1)).toBe('/api/posts?role=other')
  })
})

// A test-report chat of a few hundred reports, a quarter of an hour apart:
// more than one page of 240, each report a row of the table.
const benchChat = 'Bench tests'
const benchReports = 300

async function benchProgram(label: string): Promise<Copy> {
  const two = (n: number) => String(n).padStart(2, '0')
  const lines = Array.from({ length: benchReports }, (_, i) => {
    const at = new Date(Date.UTC(2024, 2, 1, 2, 0) + i * 15 * 60_000)
    const when = `${two(at.getUTCDate())}/${two(at.getUTCMonth() + 1)}/${at.getUTCFullYear()}, ${two(at.getUTCHours())}:${two(at.getUTCMinutes())}`
    return [`${when} - ${i % 2 ? 'Karim Sheikh' : 'Salma Akter'}: Model: WFC-${i + 1}`, `Temp: -${10 + (i % 9)}`, `Run ${i + 1} on the bench`]
  }).flat()
  const p = await Copy.make(label, { exports: [writeExport('posts-bench-1', benchChat, lines)] })
  await p.markChats([{ name: benchChat, role: 'tests' }])
  return p
}

const benchTest = onSeeded('posts-bench', benchProgram)

benchTest('the table draws only the rows near the view, and the others as the page scrolls to them', async ({ app, seeded }) => {
  const first = await seeded.api<PostsAnswer>('/api/posts?role=tests')
  const run = (r: PostsAnswer['reports'][number]) => /Run \d+ on the bench/.exec(r.messages[0]!.text ?? '')![0]
  const newest = run(first.reports[0]!)
  const oldest = run(first.reports.at(-1)!)
  await app.setViewportSize({ width: 1366, height: 768 })
  await app.goto('/tests?view=table')
  const page = app.locator('#page')
  const rows = app.locator('table.report-table tbody tr:not(.report-room)')
  await expect(app.locator('.posts-count')).toHaveText(/^300 reports, from Bench tests\.$/)
  await expect(rows.first()).toBeVisible()
  // Every row drawn lies within a window's height of the view, and the view is full of rows.
  const near = async () =>
    page.evaluate((el) => {
      const view = el.getBoundingClientRect()
      const drawn = [...el.querySelectorAll('table.report-table tbody tr:not(.report-room)')].map((r) => r.getBoundingClientRect())
      const body = el.querySelector('table.report-table tbody')!.getBoundingClientRect()
      return {
        far: drawn.filter((r) => r.bottom < view.top - view.height || r.top > view.bottom + view.height).length,
        covered: drawn.some((r) => r.top <= Math.max(view.top, body.top)) && drawn.some((r) => r.bottom >= Math.min(view.bottom, body.bottom)),
      }
    })
  // A scroll's new rows come with the render after it: asked until it has come.
  await expect.poll(near).toEqual({ far: 0, covered: true })
  // The first page's oldest report, at the table's end, is drawn once scrolled to
  // (the rows measured on the way make the table taller: to the end again until it is there);
  // the newest, at its top, is let go.
  await expect
    .poll(async () => {
      await page.evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
      return rows.filter({ hasText: oldest }).count()
    })
    .toBe(1)
  await expect(rows.filter({ hasText: oldest })).toBeVisible()
  await expect(rows.filter({ hasText: newest })).toHaveCount(0)
  await expect.poll(near).toEqual({ far: 0, covered: true })
})
