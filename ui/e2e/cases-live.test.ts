import type { Page } from '@playwright/test'
import { complaintChat, complaintProgram, englishSR } from './harness/complaint-exports'
import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import type { Program } from './harness/server'

// The screens of the complaint cases and the posts view against the real
// server, seeded with a complaint group and a test-report chat.
let program: Program

test.describe.configure({ mode: 'serial' })

const chatId = (name: string) => program.chatId(name)

test.beforeAll(async ({ seed }) => {
  void seed
  program = await complaintProgram('cases-live')
})

test.afterAll(async () => {
  await program?.stop()
})

async function open(page: Page, address: string): Promise<Page> {
  return openOn(page.context(), program, address)
}

test.describe('the posts screen on the live server', () => {
  test('reports with their columns, the table, and the download link', async ({ page }) => {
    const p = await open(page, '/tests')
    await expect(p.locator('.posts-count')).toHaveText('4 reports, from Fridge tests.')
    const first = p.locator('.tl-item').filter({ hasText: 'WFC-9' })
    await expect(first.locator('.report-fields dt')).toHaveText(['Model', 'Barcode', 'Temp'])
    await expect(p.locator('.tl-item').filter({ hasText: 'Tester: Karim' }).locator('.report-fields')).toHaveCount(0)
    await p.getByRole('button', { name: 'Table' }).click()
    await expect(p.locator('table.report-table th')).toHaveText(['When', 'Posted by', 'Model', 'Barcode', 'Temp', 'Units', 'Photos, videos', 'Text'])
    const href = await p.getByRole('link', { name: 'Download for Excel' }).getAttribute('href')
    const csv = await p.request.get(program.base + href!)
    expect(csv.headers()['content-type']).toContain('text/csv')
    expect((await csv.text()).split('\n')[0]).toContain('Model')
  })
})

test.describe('the case page on the live server', () => {
  const key = 'sr:' + englishSR

  test('a photo taken off the case and put back, and a saved decision seen on the next load', async ({ page }) => {
    const p = await open(page, '/complaints/case/' + encodeURIComponent(key))
    await expect(p.getByRole('heading', { level: 1 })).toHaveText('Not cooling')
    await expect(p.getByRole('navigation', { name: 'Breadcrumb' })).toHaveText('Complaints / SR ' + englishSR)
    const said = p.getByRole('region', { name: 'What was said' })
    await expect(said.getByRole('listitem').filter({ hasText: 'names this SR or barcode' })).toContainText('compressor changed')
    const tile = p.locator('.case-grid').first().locator('.case-tile').first()
    await expect(tile).toContainText('Rahim, around 10:01')
    await tile.getByRole('button', { name: 'Not this case' }).click()
    await expect(p.locator('.case-taken-off li')).toContainText('Taken off this case;')
    await p.locator('.case-taken-off li').getByRole('button', { name: 'Undo' }).click()
    await expect(p.locator('.case-taken-off li')).toHaveCount(0)
    await expect(p.locator('.case-grid').first().locator('.case-tile')).toHaveCount(1)
    const panel = p.locator('.case-decision')
    await panel.getByRole('button', { name: 'Unit in QA' }).click()
    await panel.getByRole('textbox', { name: 'Note' }).fill('Collected on Monday')
    await panel.getByRole('button', { name: 'Save' }).click()
    await expect(p.getByText('Saved.', { exact: true })).toBeVisible()
    await p.reload()
    await expect(p.locator('.case-decision').getByRole('button', { name: 'Unit in QA' })).toHaveAttribute('aria-pressed', 'true')
    await expect(p.locator('.case-decision').getByRole('textbox', { name: 'Note' })).toHaveValue('Collected on Monday')
    await expect(p.locator('.case-decision').getByRole('button', { name: 'Save' })).toBeDisabled()
  })
})

// Each row: a screen at a width, what to look at, and what its laid-out
// style must be. Every screen's styles reach only that screen, so these hold
// whatever other screens' sheets say.
interface LayoutRow {
  route: string
  width: number
  selector: string
  property: string
  want: (value: string) => boolean
  says: string
}

const layout: LayoutRow[] = [
  { route: '/complaints?tab=cases', width: 1366, selector: '.case-line', property: 'display', want: (v) => v === 'grid', says: 'a case line is a grid' },
  { route: '/complaints?tab=cases', width: 1366, selector: '.case-line', property: 'height', want: (v) => parseFloat(v) < 90, says: 'a case line is one line of columns' },
  { route: '/complaints?tab=cases', width: 1366, selector: '.case-line .cl-where', property: 'display', want: (v) => v !== 'none', says: 'the where column shows on a laptop' },
  { route: '/complaints?tab=cases', width: 390, selector: '.case-line .cl-where', property: 'display', want: (v) => v === 'none', says: 'the where column is hidden on a phone' },
  { route: '/', width: 1366, selector: '.cases-checks', property: 'display', want: (v) => v === 'flex', says: 'the complaints card keeps its icon apart from its sentence' },
  { route: '/', width: 1366, selector: '.cases-checks', property: 'column-gap', want: (v) => parseFloat(v) >= 8, says: 'with a gap' },
  { route: '/chats', width: 1024, selector: '.chat-row:has(.role-tag) .chat-row-name', property: 'width', want: (v) => parseFloat(v) >= 60, says: 'a role tag leaves the chat’s name room' },
]

test.describe('the screens’ layout', () => {
  for (const row of layout) {
    test(`${row.route} at ${row.width} px: ${row.selector} ${row.property} (${row.says})`, async ({ page }) => {
      const p = await open(page, row.route)
      await p.setViewportSize({ width: row.width, height: row.width < 760 ? 844 : 768 })
      const el = p.locator(row.selector).first()
      await expect(el).toBeAttached()
      const value = await el.evaluate((e, prop) => getComputedStyle(e).getPropertyValue(prop), row.property)
      expect(row.want(value), `${row.property} is ${value}`).toBe(true)
    })
  }

  test('a case line’s cells stand on one row at 1366 px', async ({ page }) => {
    const p = await open(page, '/complaints?tab=cases')
    await p.setViewportSize({ width: 1366, height: 768 })
    const cells = p.locator('.case-line').first().locator(':scope > span')
    await expect(cells.first()).toBeVisible()
    const tops = await cells.evaluateAll((cs) => cs.filter((c) => getComputedStyle(c).display !== 'none').map((c) => Math.round(c.getBoundingClientRect().top)))
    expect(tops.length).toBeGreaterThanOrEqual(5)
    expect(new Set(tops).size, `tops ${tops.join(', ')}`).toBe(1)
  })

  test('on a phone every entry of the bottom bar is on the screen, the rest under More', async ({ page }) => {
    const p = await open(page, '/')
    await p.setViewportSize({ width: 390, height: 844 })
    const bar = p.getByRole('navigation', { name: 'Pellistan' })
    await expect(bar).toBeVisible()
    const entries = bar.locator('a:visible, button:visible')
    const boxes = await entries.evaluateAll((es) => es.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.right, r.width, r.height]))
    expect(boxes.length).toBeGreaterThanOrEqual(5)
    for (const [left, right, width, height] of boxes) {
      expect(left).toBeGreaterThanOrEqual(0)
      expect(right).toBeLessThanOrEqual(390)
      expect(width).toBeGreaterThanOrEqual(40)
      expect(height).toBeGreaterThanOrEqual(40)
    }
    expect(await bar.evaluate((n) => n.scrollWidth <= n.clientWidth)).toBe(true)
    const more = bar.getByRole('button', { name: /^More/ })
    await more.click()
    await expect(more).toHaveAttribute('aria-expanded', 'true')
    for (const name of ['Test reports', 'Other chats', 'People', 'Units & SRs', 'Match photos', 'Settings', 'Help']) {
      await expect(p.locator('#rail-more').getByRole('link', { name })).toBeVisible()
    }
    await p.keyboard.press('Escape')
    await expect(p.locator('#rail-more')).toBeHidden()
    await expect(more).toBeFocused()
    await more.click()
    await p.locator('#rail-more').getByRole('link', { name: 'Help' }).click()
    await expect(p).toHaveURL(/\/help$/)
    await expect(p.locator('#rail-more')).toBeHidden()
  })

  test('every screen has its one h1: the not-found page, and an open chat on a phone', async ({ page }) => {
    const p = await open(page, '/nowhere')
    await expect(p.getByRole('heading', { level: 1 })).toHaveText('There’s nothing at this address.')
    await p.setViewportSize({ width: 390, height: 844 })
    await p.goto(program.base + '/chats/' + encodeURIComponent(await chatId(complaintChat)))
    await expect(p.getByRole('heading', { level: 1 })).toHaveText(complaintChat)
    await expect(p.getByRole('heading', { level: 1 })).toHaveCount(1)
  })
})

test.describe('the complaint screens on the live server, through the screen check', () => {
  const looks: [string, string, (p: Page) => Promise<void>][] = [
    ['/complaints', 'live-complaints-overview', async (p) => await expect(p.getByRole('heading', { name: 'What fails most' })).toBeVisible()],
    ['/complaints?tab=cases', 'live-complaints-cases', async (p) => await expect(p.locator('.case-line')).toHaveCount(3)],
    ['/complaints?tab=checks', 'live-complaints-checks', async (p) => await expect(p.locator('.check-button').first()).toBeVisible()],
    ['/complaints/case/' + encodeURIComponent('sr:' + englishSR), 'live-case', async (p) => await expect(p.getByRole('heading', { level: 1 })).toHaveText('Not cooling')],
  ]
  for (const [address, name, ready] of looks) {
    test(name, async ({ page }) => {
      test.slow()
      const p = await open(page, '/')
      await checkScreen(p, program.base + address, name, {
        ready: async (pg) => {
          await ready(pg)
          await expect(pg.locator('#page [aria-busy="true"]')).toHaveCount(0)
        },
      })
    })
  }
})

test.describe('the sales date in any zone of the browser', () => {
  // The form says "Sales date: 12-Jan-2024": the day in the complaint zone, wherever the computer is.
  for (const zone of ['UTC', 'America/New_York', 'Asia/Dhaka', 'Pacific/Kiritimati']) {
    test(`${zone}: the case shows it sold on 12 January 2024`, async ({ browser }) => {
      const context = await browser.newContext({ timezoneId: zone, locale: 'en-GB' })
      const p = await openOn(context, program, '/complaints/case/' + encodeURIComponent('sr:' + englishSR))
      const sold = p.locator('.case-fact').filter({ hasText: /^Sold/ })
      await expect(sold).toContainText('12 January 2024')
      await context.close()
    })
  }
})
