import type { Page } from '@playwright/test'
import type { ChatRow } from '../src/api/types'
import { complaintChat, complaintExports, englishSR, testsChat } from './harness/complaint-exports'
import { expect, openOn, test } from './harness/fixtures'
import { recorded } from './harness/recorded'
import { Program } from './harness/server'
import { messageMaps, shapeDifferences } from './harness/shapes'

// The screens of the complaint cases and the posts view against the real
// server, seeded with a complaint group and a test-report chat; and the
// recorded answers the other tests use, checked against the live ones.
let program: Program

test.describe.configure({ mode: 'serial' })

async function chatId(name: string): Promise<string> {
  const chats = await program.api<ChatRow[]>('/api/chats')
  const c = chats.find((x) => x.name === name)
  if (!c) throw new Error(`no chat ${name}`)
  return c.id
}

test.beforeAll(async ({ seed }) => {
  void seed
  program = await Program.make('cases-live', { exports: complaintExports() })
  for (const [name, role] of [
    [complaintChat, 'complaints'],
    [testsChat, 'tests'],
  ] as const) {
    const id = await chatId(name)
    await program.api('/api/chat/keep', { id, mode: 'full' })
    await program.api('/api/chat/role', { id, role })
  }
})

test.afterAll(async () => {
  await program?.stop()
})

async function open(page: Page, address: string): Promise<Page> {
  return openOn(page.context(), program, address)
}

test.describe('recorded answers against the live server', () => {
  test('unread posts and lost decisions', async ({ seed }) => {
    const live = await program.api<{ posts: unknown[] }>('/api/cases/unread')
    expect(live.posts.length, 'the seeded post that reads as no form is listed').toBeGreaterThan(0)
    expect(shapeDifferences(recorded('unread-some.json', seed), live, messageMaps)).toEqual([])
  })

  test('the posts of test-report chats', async ({ seed }) => {
    const live = await program.api<{ reports: unknown[] }>('/api/posts?role=tests')
    expect(live.reports.length).toBeGreaterThan(0)
    for (const name of ['posts-tests.json', 'posts-older.json']) {
      expect(shapeDifferences(recorded(name, seed), live, [...messageMaps, /\.fields$/]), name).toEqual([])
    }
    expect(shapeDifferences(recorded('posts-none.json', seed), await program.api('/api/posts?role=other'))).toEqual([])
  })
})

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

  test('its recorded answers have the live shape', async ({ seed }) => {
    const live = await program.api('/api/case?key=' + encodeURIComponent(key))
    // The SR-less recording is a smaller case of the same shape; the full one
    // carries every key the page reads.
    expect(shapeDifferences(recorded('case-full.json', seed), live, [...messageMaps, /\.byHand$/])).toEqual([])
  })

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

test.describe('the complaints list on the live server', () => {
  test('its recorded answer has the live shape', async ({ seed }) => {
    const live = await program.api<{ all: number }>('/api/cases')
    expect(live.all, 'the seeded forms are counted').toBeGreaterThan(0)
    // Objects keyed by type, finding or expert ID are compared by their values.
    const maps = [...messageMaps, /\.byType$/, /^\$\.findings({})?$/, /\.expertNames$/, /\.expertTS$/]
    expect(shapeDifferences(recorded('cases-full.json', seed), live, maps)).toEqual([])
  })
})
