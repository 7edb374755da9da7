// The lists that grow by a button, Units and Test reports: a page that comes,
// one that fails, one that comes after the question changed, and a button
// pressed twice.
import type { Locator, Page, Request, Route } from '@playwright/test'
import { expect, makeRich, test } from './harness/fixtures'
import { postsProgram } from './harness/posts-exports'
import { watchRequests } from './harness/requests'
import type { Seed } from './harness/seed'
import type { Program } from './harness/server'

interface Screen {
  name: string
  make: (label: string, seed: Seed) => Promise<Program>
  address: string
  path: string
  /** Whether a request asks for a page past the first. */
  isMore: (url: URL) => boolean
  more: (page: Page) => Locator
  /** What the list shows with its first page, and with the next one added. */
  atFirst: (page: Page) => Promise<void>
  atTwo: (page: Page) => Promise<void>
  /** Changes the question and waits for its first page; then checks that the list is that page's alone. */
  change: (page: Page) => Promise<void>
  changed: (page: Page) => Promise<void>
}

// The rich archive's units: 321, the first page 100, the next 200.
const unitsLeft = (n: number) => async (p: Page) => await expect(p.getByRole('button', { name: /^Show more/ })).toHaveText(`Show more (${n} not shown yet)`)
const reports = (n: number) => async (p: Page) => await expect(p.locator('.tl-item')).toHaveCount(n)

const screens: Screen[] = [
  {
    name: 'Units',
    make: (label, seed) => makeRich(seed, label),
    address: '/units',
    path: '/api/units',
    isMore: (u) => u.searchParams.has('offset'),
    more: (p) => p.getByRole('button', { name: /^Show more/ }),
    atFirst: unitsLeft(221),
    atTwo: unitsLeft(21),
    change: async (p) => {
      await p.getByRole('button', { name: 'SR numbers' }).click()
      await expect(p.getByRole('heading', { name: 'No barcodes or SR numbers yet' })).toBeVisible()
    },
    changed: async (p) => {
      await expect(p.getByRole('heading', { name: 'No barcodes or SR numbers yet' })).toBeVisible()
      await expect(p.locator('.units-item')).toHaveCount(0)
      await expect(p.getByRole('button', { name: /^Show more/ })).toHaveCount(0)
    },
  },
  {
    name: 'Test reports',
    make: postsProgram,
    address: '/tests',
    path: '/api/posts',
    isMore: (u) => u.searchParams.has('before'),
    more: (p) => p.getByRole('button', { name: 'Show older reports' }),
    atFirst: reports(3),
    atTwo: reports(6),
    change: async (p) => {
      await p.getByRole('button', { name: 'With photos or videos' }).click()
      await expect(p.locator('.posts-count')).toHaveText(/^1 report match/)
    },
    changed: async (p) => {
      await expect(p.locator('.posts-count')).toHaveText(/^1 report match/)
      await reports(1)(p)
    },
  },
]

/**
 * Holds the next page past the first until let go; then waits until it has
 * ended (answered, or given up by the page) and what it brought is drawn.
 */
async function holdMore(page: Page, s: Screen) {
  let letGo = () => {}
  const held = new Promise<void>((r) => (letGo = r))
  let routed = () => {}
  const asked = new Promise<void>((r) => (routed = r))
  let ended: Promise<unknown> = Promise.resolve()
  await page.route(
    (u) => u.pathname === s.path && s.isMore(u),
    async (route: Route) => {
      const request = route.request()
      // Watched from its start: the page may give it up while it is held.
      const mine = (r: Request) => r === request
      ended = Promise.race([page.waitForEvent('requestfinished', { predicate: mine }), page.waitForEvent('requestfailed', { predicate: mine })])
      routed()
      await held
      await route.continue().catch(() => {})
    },
    { times: 1 },
  )
  return async () => {
    await asked
    letGo()
    await ended
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  }
}

const failure = 'Something went wrong reading the archive.'

const cases: { name: string; run: (page: Page, s: Screen, asked: () => number) => Promise<void> }[] = [
  {
    name: 'a page that comes is added',
    run: async (page, s, asked) => {
      await s.more(page).click()
      await s.atTwo(page)
      expect(asked()).toBe(1)
    },
  },
  {
    name: 'a page that fails says why, keeps the list, and can be asked again',
    run: async (page, s, asked) => {
      await page.route((u) => u.pathname === s.path && s.isMore(u), (r) => r.fulfill({ status: 500, json: { error: failure } }), { times: 1 })
      await s.more(page).click()
      await expect(page.getByRole('alert').filter({ hasText: failure })).toBeVisible()
      await expect(s.more(page)).toBeEnabled()
      await s.atFirst(page)
      await s.more(page).click()
      await s.atTwo(page)
      await expect(page.getByRole('alert').filter({ hasText: failure })).toHaveCount(0)
      expect(asked()).toBe(2)
    },
  },
  {
    name: 'a page that comes after the question changed is dropped',
    run: async (page, s) => {
      const release = await holdMore(page, s)
      await s.more(page).click()
      await s.change(page)
      await release()
      await s.changed(page)
    },
  },
  {
    name: 'a button pressed twice asks once',
    run: async (page, s, asked) => {
      const release = await holdMore(page, s)
      await s.more(page).evaluate((b: HTMLButtonElement) => {
        b.click()
        b.click()
      })
      await release()
      await s.atTwo(page)
      expect(asked()).toBe(1)
    },
  },
]

for (const s of screens) {
  test.describe(s.name + ', page by page', () => {
    let program: Program
    test.beforeAll(async ({ seed }, info) => {
      program = await s.make(`more-${s.path.slice(5)}${info.workerIndex}`, seed)
    })
    test.afterAll(async () => {
      await program?.stop()
    })
    for (const c of cases) {
      test(c.name, async ({ page, context }) => {
        await context.addCookies([{ name: 'pellistan_key', value: program.key, url: program.base }])
        const log = watchRequests(page, [s.path])
        const asked = () => log.gets.filter((g) => s.isMore(new URL(g, program.base))).length
        await page.goto(program.base + s.address)
        await s.atFirst(page)
        await c.run(page, s, asked)
      })
    }
  })
}
