import type { Page, Request } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'
import { bengaliChat, serviceChat } from './harness/seed'

const heading = (page: Page) => page.getByRole('heading', { level: 1 })
const side = (page: Page) => page.getByRole('complementary', { name: 'Narrow down' })

function searchRequests(page: Page): Request[] {
  const seen: Request[] = []
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/search') seen.push(r)
  })
  return seen
}

test.describe('the search page', () => {
  test('nothing asked: the three ways in, and neither order nor page fetches anything', async ({ app }) => {
    await checkScreen(app, '/search', 'search-empty', {
      ready: async (page) => {
        await expect(page.getByRole('heading', { name: 'Find anything that was said or sent' })).toBeVisible()
      },
    })
    const seen = searchRequests(app)
    await app.goto('/search?sort=oldest&page=2')
    await expect(heading(app)).toHaveText('Search')
    await expect(app.getByRole('link', { name: 'All photos and videos' })).toHaveAttribute('href', '/search?kinds=photo,video')
    await expect(app.getByRole('link', { name: 'Deleted messages' })).toHaveAttribute('href', '/search?kinds=deleted')
    await app.getByRole('link', { name: 'Messages with a barcode or SR' }).click()
    await expect(app).toHaveURL(/\/search\?codes=1$/)
    await expect(heading(app)).toHaveText(/^(\d+ messages?|Nothing found)$/)
    // Only the last address asked something: its page alone and its whole answer.
    expect(seen.map((r) => new URL(r.url()).search).sort()).toEqual(['?codes=1', '?codes=1&part=page'])
  })

  test('words: count, description, facets and a result that opens the chat with the words', async ({ app }) => {
    await checkScreen(app, '/search?q=compressor', 'search-results', {
      ready: async (page) => {
        await expect(heading(page)).toHaveText('3 messages')
      },
    })
    await app.goto('/search?q=compressor')
    await expect(heading(app)).toHaveText('3 messages')
    await expect(app.locator('.search-description')).toHaveText('“compressor”, newest first')
    const rows = app.locator('.result-row')
    await expect(rows).toHaveCount(3)
    await expect(rows.first()).toContainText('The compressor was replaced')
    await expect(rows.first().locator('mark')).toHaveText('compressor')
    const link = rows.first().getByRole('link', { name: 'Rahim Uddin' })
    await expect(link).toHaveAttribute('href', /^\/chats\/[^?]+\?m=\d+&q=compressor$/)

    await app.getByRole('button', { name: 'Oldest first' }).click()
    await expect(app).toHaveURL(/\/search\?q=compressor&sort=oldest$/)
    await expect(app.locator('.search-description')).toHaveText('“compressor”, oldest first')
    await expect(rows.first()).toContainText('I will check the compressor today')

    // A person chosen narrows the results; the other person keeps their count.
    await side(app).getByRole('button', { name: /^Karim Sheikh/ }).click()
    await expect(app).toHaveURL(/people=/)
    await expect(heading(app)).toHaveText('1 message')
    await expect(side(app).getByRole('button', { name: /^Rahim Uddin/ })).toContainText('2')
    await expect(side(app).getByRole('button', { name: /^Karim Sheikh/ })).toHaveAttribute('aria-pressed', 'true')

    await side(app).getByRole('button', { name: 'Clear choices' }).click()
    await expect(app).toHaveURL(/\/search\?q=compressor$/)
    await expect(heading(app)).toHaveText('3 messages')

    // Enter on a result opens the message with the words kept.
    await rows.first().getByRole('link').first().focus()
    await app.keyboard.press('Enter')
    await expect(app).toHaveURL(/\/chats\/[^?]+\?m=\d+&q=compressor$/)
  })

  test('one chat chosen still shows the other chat with its count, and a facet drops the page', async ({ app }) => {
    await app.goto('/search?kinds=text&page=3')
    const chats = side(app).getByRole('group', { name: 'Chat' })
    await expect(chats.getByRole('button')).toHaveCount(2)
    await chats.getByRole('button', { name: new RegExp('^' + bengaliChat) }).click()
    await expect(app).toHaveURL(/\/search\?chats=[^&]+&kinds=text$/)
    await expect(heading(app)).toHaveText('3 messages')
    await expect(chats.getByRole('button', { name: new RegExp('^' + serviceChat) })).toHaveAttribute('aria-pressed', 'false')
    await expect(chats.getByRole('button', { name: new RegExp('^' + serviceChat) })).toContainText(/\d/)
  })

  test('an answer that left something out says so; a whole one says nothing', async ({ app }) => {
    await app.goto('/search?q=compressor')
    await expect(heading(app)).toHaveText('3 messages')
    await expect(app.getByRole('note')).toHaveCount(0)
    // More kinds chosen than a search takes: the first 200 are searched.
    await app.goto('/search?q=compressor&kinds=' + Array(201).fill('text').join(','))
    await expect(heading(app)).toHaveText('3 messages')
    await expect(app.getByRole('note')).toHaveText('Only the first 200 people, chats and kinds chosen were searched.')
  })

  test('nothing found: the empty state and no order or copy', async ({ app }) => {
    await app.goto('/search?q=zebracrossingquux')
    await expect(heading(app)).toHaveText('Nothing found')
    await expect(app.getByRole('heading', { name: 'No messages match' })).toBeVisible()
    await expect(app.getByRole('button', { name: 'Save these' })).toHaveCount(0)
    await expect(app.getByRole('group', { name: 'Order' })).toHaveCount(0)
  })

  test('a choice the archive can\'t read asks it nothing: nothing found, and the page goes on', async ({ app }) => {
    await app.goto('/search?from=someday')
    await expect(heading(app)).toHaveText('Nothing found')
    await expect(app.getByRole('heading', { name: 'No messages match' })).toBeVisible()
    await app.getByRole('link', { name: 'Chats' }).first().click()
    await expect(app).toHaveURL(/\/chats/)
  })

  test('on a phone the choices open with a toggle', async ({ app }) => {
    await app.setViewportSize({ width: 390, height: 844 })
    await app.goto('/search?q=compressor')
    await expect(heading(app)).toHaveText('3 messages')
    await expect(side(app)).toBeHidden()
    await app.getByRole('button', { name: 'Narrow down by date, kind, person or chat' }).click()
    await expect(side(app)).toBeVisible()
    await app.getByRole('button', { name: 'Hide choices' }).click()
    await expect(side(app)).toBeHidden()
  })
})
