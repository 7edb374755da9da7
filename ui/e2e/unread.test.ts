import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { complaintChat, writeExport } from './harness/complaint-exports'
import { test as base, expect, signIn } from './harness/fixtures'
import { watchRequests } from './harness/requests'
import { Program } from './harness/server'
import { unreadProgram, type UnreadArchive } from './harness/unread-exports'

// The unread posts and lost decisions at the head of the Checks tab, on a
// seeded archive (unread-exports.ts): the worker's copy for the tests that
// only look, a copy of its own for each test that decides something.
const test = base.extend<{ own: UnreadArchive }, { shared: UnreadArchive }>({
  shared: [
    async ({}, use, info) => {
      const u = await unreadProgram(`unread${info.workerIndex}`)
      await use(u)
      await u.program.stop()
    },
    { scope: 'worker', timeout: 120_000 },
  ],
  own: async ({ context }, use, info) => {
    const u = await unreadProgram(`unread-own${info.workerIndex}`)
    await signIn(context, u.program)
    await use(u)
    await u.program.stop()
  },
})

const checks = '/complaints?tab=checks'
const reviews = (page: Page) => watchRequests(page, ['/api/cases/review'])

async function openOn(page: Page, program: Program, address = checks) {
  await signIn(page.context(), program)
  await page.goto(program.base + address)
}

/** One complaint read in full, so that the screen has its tabs. */
const oneCase = ['05/03/2024, 10:00 - Rahim Uddin: SR No: 24051234567', 'Barcode: 5150201AA0036', 'Model: RT-185', 'Actual problem: Not cooling']

/** The message ids of the three unread posts, newest first. */
async function unreadIds(u: UnreadArchive): Promise<number[]> {
  const a = await u.program.api<{ posts: { msg: { id: number } }[] }>('/api/cases/unread')
  return a.posts.map((p) => p.msg.id)
}

test.describe('unread posts and lost decisions', () => {
  test('both lists through the screen check', async ({ page, shared }) => {
    test.slow()
    await openOn(page, shared.program, '/')
    await checkScreen(page, shared.program.base + checks, 'checks-unread', {
      ready: async (p) => {
        await expect(p.getByRole('heading', { name: '3 posts look like complaints but couldn’t be read' })).toBeVisible()
      },
    })
  })

  test('the lost decisions: their rows, Show in chat and Forget it', async ({ page, own }) => {
    const log = reviews(page)
    await openOn(page, own.program)
    const lost = page.getByRole('region', { name: '3 decisions of yours are on a complaint that can’t be found now' })
    // The first is a case note holding only a QA status: a decision holding nothing is never kept.
    await expect(lost.getByRole('listitem')).toHaveText([
      /^A complaint without an SR:\s*QA status ClosedForget it$/,
      /^SR 24050000001: sorted by hand as Cooling, QA status Unit in QA, note “collected”Forget it$/,
      /^SR 24050000002: a photo or file you placed on it \(Rahim, 4 March 2024\)Show in chatForget it$/,
    ])
    await expect(lost.getByRole('link', { name: 'Show in chat' })).toHaveAttribute('href', '/chats/' + encodeURIComponent(own.oldChat) + '?m=' + own.placed)
    await lost.getByRole('listitem').nth(2).getByRole('button', { name: 'Forget it' }).click()
    await expect(page.getByText('Forgotten.', { exact: true })).toBeVisible()
    expect(log.posts).toEqual([{ path: '/api/cases/review', body: { key: 'orphan:sr:24050000002', photo: own.placed } }])
    // Forgetting can't be undone here.
    await expect(page.locator('.unread-undo')).toHaveCount(0)
    await expect(page.getByRole('region', { name: '2 decisions of yours are on a complaint that can’t be found now' }).getByRole('listitem')).toHaveCount(2)
  })

  test('the unread posts: explanation, the cases they name, and only the last decision undone', async ({ page, own }) => {
    const [, second] = await unreadIds(own)
    const log = reviews(page)
    await openOn(page, own.program)
    const posts = page.locator('.unread-post')
    await expect(posts).toHaveCount(3)
    await expect(posts.nth(0).locator('.unread-why')).toHaveText([
      'One complaint was read from this post, but more of it looks like another complaint that couldn’t be read. A complaint needs an SR or barcode, the problem or details, and one more field.',
      'Read as SR 24051234567.',
    ])
    await expect(posts.nth(1).locator('.unread-why')).toHaveText([
      'Fields it recognised: Model, Actual problem, Details. A complaint needs an SR or barcode, the problem or details, and one more field.',
    ])
    await expect(posts.nth(2).locator('.unread-why').nth(1)).toHaveText(
      'It names SR 24051234567, so it’s shown there as a later message. If it’s a new complaint on the same fridge, it needs reading as one.',
    )
    await expect(posts.nth(2).getByRole('link', { name: 'SR 24051234567' })).toHaveAttribute('href', '/complaints/case/' + encodeURIComponent('sr:24051234567'))
    await expect(posts.nth(2).locator('.unread-text')).toHaveText('Barcode 5150201AA0036 again\nLabel: 5150201AA0036\nModel: RT-185\nColour: white')
    await posts.nth(1).getByRole('button', { name: 'Not a complaint' }).click()
    await expect(page.getByText('Marked as not a complaint.', { exact: true })).toBeVisible()
    // The program reads the list again: the marked post is gone and the last one moves up.
    await expect(posts).toHaveCount(2)
    await posts.nth(1).getByRole('button', { name: 'This chat has no complaints' }).click()
    await expect(page.getByText('No post in “Complaints Dhaka” will be listed here again.', { exact: true })).toBeVisible()
    // One undo note, for the last decision only.
    const undo = page.locator('.unread-undo')
    await expect(undo).toHaveCount(1)
    await expect(undo).toContainText('Complaints Dhaka')
    await undo.getByRole('button', { name: 'Undo' }).click()
    await expect(page.getByText('Back in the list to review.', { exact: true })).toBeVisible()
    await expect(undo).toHaveCount(0)
    expect(log.posts.map((p) => p.body)).toEqual([
      { key: 'msg:' + second, undo: false },
      { key: 'chat:' + own.chat, undo: false },
      { key: 'chat:' + own.chat, undo: true },
    ])
    // The program kept them: the post marked stays off the list, the chat's others are back.
    await page.reload()
    await expect(posts).toHaveCount(2)
  })

  // A write that fails can't be seeded: the undo alone is answered here.
  test('a refused decision keeps the lists and the undo note', async ({ page, own }) => {
    let refuse = false
    await page.route(
      (url) => url.pathname === '/api/cases/review',
      (route) => (refuse ? route.fulfill({ status: 500, json: { error: 'That couldn\u2019t be saved. Try again.' } }) : route.continue()),
    )
    await openOn(page, own.program)
    await page.locator('.unread-post').first().getByRole('button', { name: 'Not a complaint' }).click()
    await expect(page.locator('.unread-undo')).toHaveCount(1)
    await expect(page.locator('.unread-post')).toHaveCount(2)
    refuse = true
    await page.locator('.unread-undo').getByRole('button', { name: 'Undo' }).click()
    await expect(page.getByText('That couldn’t be saved. Try again.', { exact: true })).toBeVisible()
    await expect(page.locator('.unread-undo')).toHaveCount(1)
    await expect(page.locator('.unread-post')).toHaveCount(2)
  })

  test('nothing to review: no lost decisions and the heading says every post was read', async ({ page }, info) => {
    const dir = writeExport('unread-exports-none-1', complaintChat, oneCase)
    const program = await Program.make(`unread-none${info.workerIndex}`, { exports: [dir] })
    try {
      await program.markChats([{ name: complaintChat, role: 'complaints' }])
      await openOn(page, program)
      await expect(page.getByRole('heading', { name: 'Every post that looks like a complaint was read' })).toBeVisible()
      await expect(page.getByRole('heading', { name: /can’t be found now$/ })).toHaveCount(0)
      await expect(page.locator('.unread-post')).toHaveCount(0)
    } finally {
      await program.stop()
    }
  })

  test('100 posts show no line about the rest; 101 do', async ({ page }, info) => {
    // 101 posts with a model, a problem and details but no SR or barcode, an hour apart.
    const lines = Array.from({ length: 101 }, (_, i) => {
      const day = 1 + Math.floor(i / 12)
      return [`${String(day).padStart(2, '0')}/04/2024, ${String(8 + (i % 12)).padStart(2, '0')}:00 - Karim Sheikh: Model: RT-${100 + i}`, 'Problem: noise from the back', `Details: visit ${i + 1}`]
    }).flat()
    const program = await Program.make(`unread-many${info.workerIndex}`, { exports: [writeExport('unread-exports-many-1', complaintChat, [...oneCase, ...lines])] })
    try {
      await program.markChats([{ name: complaintChat, role: 'complaints' }])
      const [newest] = (await program.api<{ posts: { msg: { id: number } }[] }>('/api/cases/unread')).posts.map((p) => p.msg.id)
      await program.api('/api/cases/review', { key: 'msg:' + newest, undo: false })
      await openOn(page, program)
      await expect(page.locator('.unread-post')).toHaveCount(100)
      await expect(page.getByText(/^Showing the newest 100/)).toHaveCount(0)
      await program.api('/api/cases/review', { key: 'msg:' + newest, undo: true })
      await page.reload()
      await expect(page.getByText('Showing the newest 100 of 101. Deal with these and the rest move up.')).toBeVisible()
      await expect(page.locator('.unread-post')).toHaveCount(100)
    } finally {
      await program.stop()
    }
  })

  test('“add those names” opens the field names tab', async ({ page, shared }) => {
    await openOn(page, shared.program)
    await page.getByRole('button', { name: 'add those names' }).click()
    await expect(page).toHaveURL(/[?&]tab=reading/)
  })
})
