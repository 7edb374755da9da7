import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'
import { recorded, serveRecorded } from './harness/recorded'
import type { Seed } from './harness/seed'

// The unread posts and lost decisions at the head of the Checks tab, against
// recorded answers of GET /api/cases, GET /api/cases/unread and the review POST.
type Unread = { posts: ({ msg: { id: number } } & Record<string, unknown>)[]; orphans: unknown[] }

async function serveChecks(page: Page, seed: Seed, unread: Unread, review: () => unknown = () => ({ ok: true })) {
  const cases = recorded<Record<string, unknown>>('cases-full.json', seed)
  return serveRecorded(page, {
    '/api/cases': () => cases,
    '/api/cases/unread': () => unread,
    '/api/cases/review': review,
  })
}

const checks = '/complaints?tab=checks'
const chat = '120363000000000001@g.us'

test.describe('unread posts and lost decisions', () => {
  test('both lists through the screen check', async ({ app, seed }) => {
    test.slow()
    await serveChecks(app, seed, recorded<Unread>('unread-some.json', seed))
    await checkScreen(app, checks, 'checks-unread', {
      ready: async (page) => {
        await expect(page.getByRole('heading', { name: '3 posts look like complaints but couldn’t be read' })).toBeVisible()
      },
    })
  })

  test('the lost decisions: their rows, Show in chat and Forget it', async ({ app, seed }) => {
    const log = await serveChecks(app, seed, recorded<Unread>('unread-some.json', seed))
    await app.goto(checks)
    const lost = app.getByRole('region', { name: '3 decisions of yours are on a complaint that can’t be found now' })
    await expect(lost.getByRole('listitem')).toHaveText([
      /^A complaint without an SR:\s*Forget it$/,
      /^SR 24050000001: sorted by hand as Cooling, QA status Unit in QA, note “collected”Forget it$/,
      /^SR 24050000002: a photo or file you placed on it \(Rahim, 4 March 2024\)Show in chatForget it$/,
    ])
    await expect(lost.getByRole('link', { name: 'Show in chat' })).toHaveAttribute('href', '/chats/' + encodeURIComponent(chat) + '?m=704')
    await lost.getByRole('listitem').nth(2).getByRole('button', { name: 'Forget it' }).click()
    await expect(app.getByText('Forgotten.', { exact: true })).toBeVisible()
    expect(log.posts).toEqual([{ path: '/api/cases/review', body: { key: 'orphan:sr:24050000002', photo: 704 } }])
    // Forgetting can't be undone here.
    await expect(app.locator('.unread-undo')).toHaveCount(0)
  })

  test('the unread posts: explanation, the cases they name, and only the last decision undone', async ({ app, seed }) => {
    const log = await serveChecks(app, seed, recorded<Unread>('unread-some.json', seed))
    await app.goto(checks)
    const posts = app.locator('.unread-post')
    await expect(posts).toHaveCount(3)
    await expect(posts.nth(0).locator('.unread-why')).toHaveText([
      'One complaint was read from this post, but more of it looks like another complaint that couldn’t be read. A complaint needs an SR or barcode, the problem or details, and one more field.',
      'Read as SR 24051234567.',
    ])
    await expect(posts.nth(1).locator('.unread-why')).toHaveText([
      'Fields it recognised: Model, Problem, Details. A complaint needs an SR or barcode, the problem or details, and one more field.',
    ])
    await expect(posts.nth(2).locator('.unread-why').nth(1)).toHaveText(
      'It names SR 24051234567, the complaint on 5150201AA0036, so it’s shown there as a later message. If it’s a new complaint on the same fridge, it needs reading as one.',
    )
    await expect(posts.nth(2).getByRole('link', { name: 'SR 24051234567' })).toHaveAttribute('href', '/complaints/case/' + encodeURIComponent('sr:24051234567'))
    await expect(posts.nth(2).locator('.unread-text')).toHaveText('Barcode 5150201AA0036 again\nLabel: 5150201AA0036\nColour: white')
    await posts.nth(1).getByRole('button', { name: 'Not a complaint' }).click()
    await expect(app.getByText('Marked as not a complaint.', { exact: true })).toBeVisible()
    await posts.nth(2).getByRole('button', { name: 'This chat has no complaints' }).click()
    await expect(app.getByText('No post in “Complaints Dhaka” will be listed here again.', { exact: true })).toBeVisible()
    // One undo note, for the last decision only.
    const undo = app.locator('.unread-undo')
    await expect(undo).toHaveCount(1)
    await expect(undo).toContainText('Complaints Dhaka')
    await undo.getByRole('button', { name: 'Undo' }).click()
    await expect(app.getByText('Back in the list to review.', { exact: true })).toBeVisible()
    await expect(undo).toHaveCount(0)
    expect(log.posts.map((p) => p.body)).toEqual([
      { key: 'msg:702', undo: false },
      { key: 'chat:' + chat, undo: false },
      { key: 'chat:' + chat, undo: true },
    ])
  })

  test('a refused decision keeps the lists and the undo note', async ({ app, seed }) => {
    let refuse = false
    await serveChecks(app, seed, recorded<Unread>('unread-some.json', seed), () => (refuse ? [500, { error: 'That couldn\u2019t be saved. Try again.' }] : { ok: true }))
    await app.goto(checks)
    await app.locator('.unread-post').first().getByRole('button', { name: 'Not a complaint' }).click()
    await expect(app.locator('.unread-undo')).toHaveCount(1)
    refuse = true
    await app.locator('.unread-undo').getByRole('button', { name: 'Undo' }).click()
    await expect(app.getByText('That couldn’t be saved. Try again.', { exact: true })).toBeVisible()
    await expect(app.locator('.unread-undo')).toHaveCount(1)
    await expect(app.locator('.unread-post')).toHaveCount(3)
  })

  test('nothing to review: no lost decisions and the heading says every post was read', async ({ app, seed }) => {
    await serveChecks(app, seed, recorded<Unread>('unread-none.json', seed))
    await app.goto(checks)
    await expect(app.getByRole('heading', { name: 'Every post that looks like a complaint was read' })).toBeVisible()
    await expect(app.getByRole('heading', { name: /can’t be found now$/ })).toHaveCount(0)
    await expect(app.locator('.unread-post')).toHaveCount(0)
  })

  test('100 posts show no line about the rest; 101 do', async ({ app, seed }) => {
    const some = recorded<Unread>('unread-some.json', seed)
    const many = (n: number): Unread => ({
      orphans: [],
      posts: Array.from({ length: n }, (_, i) => ({ ...some.posts[1]!, msg: { ...some.posts[1]!.msg, id: 5000 + i } })),
    })
    let unread = many(100)
    await serveChecks(app, seed, unread)
    await serveRecorded(app, { '/api/cases/unread': () => unread })
    await app.goto(checks)
    await expect(app.locator('.unread-post')).toHaveCount(100)
    await expect(app.getByText(/^Showing the newest 100/)).toHaveCount(0)
    unread = many(101)
    await app.reload()
    await expect(app.getByText('Showing the newest 100 of 101. Deal with these and the rest move up.')).toBeVisible()
    await expect(app.locator('.unread-post')).toHaveCount(100)
  })

  test('“add those names” opens the field names tab', async ({ app, seed }) => {
    await serveChecks(app, seed, recorded<Unread>('unread-some.json', seed))
    await app.goto(checks)
    await app.getByRole('button', { name: 'add those names' }).click()
    await expect(app).toHaveURL(/[?&]tab=reading/)
  })
})
