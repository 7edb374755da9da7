import { checkScreen } from './harness/check-screen'
import { expect, openOn, test } from './harness/fixtures'
import { rich, stockCode } from './harness/seed'

test.describe('the units page', () => {
  test('the list, the scan line and finding a unit through the screen check', async ({ app }) => {
    await checkScreen(app, '/units', 'units', {
      ready: async (page) => {
        await expect(page.locator('.units-scan')).toHaveText(/^Barcodes are also read from inside photos and videos of the chats you track/)
      },
    })
    await app.goto('/units?kind=barcode')
    await expect(app.locator('.units-scan')).toBeVisible()
    // Typing searches without touching the address.
    await app.getByRole('searchbox', { name: 'Find a unit or SR' }).fill('zzzz-nothing')
    await expect(app.getByRole('heading', { name: 'No unit or SR matches that' })).toBeVisible()
    await expect(app).toHaveURL(/\/units\?kind=barcode$/)
    await app.getByRole('button', { name: 'SR numbers' }).click()
    await expect(app).toHaveURL(/\/units\?kind=sr$/)
    await expect(app.getByRole('searchbox', { name: 'Find a unit or SR' })).toHaveValue('zzzz-nothing')
  })

  test("the chat chip's cross clears the chat and the starting text but keeps the typed text and kind", async ({ app }) => {
    await app.goto('/units?q=abc&kind=sr&chat=somechat%40g.us')
    const find = app.getByRole('searchbox', { name: 'Find a unit or SR' })
    await expect(find).toHaveValue('abc')
    await find.fill('abcd')
    await app.getByRole('button', { name: 'One chat only' }).click()
    await expect(app).toHaveURL(/\/units\?kind=sr$/)
    await expect(find).toHaveValue('abcd')
    await expect(app.getByRole('button', { name: 'One chat only' })).toHaveCount(0)
  })
})

test.describe('the unit page', () => {
  test("a value nobody wrote shows the server's sentence under the shell", async ({ app }) => {
    await app.goto('/units/' + encodeURIComponent('NOPE-0000'))
    await expect(app.getByRole('alert')).toContainText(/\S/)
    await expect(app.getByRole('heading', { level: 1 })).toHaveCount(0)
  })
})

test.describe('units of a long list', () => {
  test('100 first, then 200 a page, the label shrinking as pages come', async ({ context, rich: program }) => {
    const page = await context.newPage()
    const asked: URL[] = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (u.pathname === '/api/units') asked.push(u)
    })
    await openOn(context, program)
    await page.goto(program.base + '/units')
    const total = rich.stockCodes + 1
    const more = page.getByRole('button', { name: /^Show more/ })
    await expect(more).toHaveText(`Show more (${total - 100} not shown yet)`)
    await more.click()
    await expect(more).toHaveText(`Show more (${total - 300} not shown yet)`)
    await more.click()
    await expect(more).toHaveCount(0)
    expect(asked.map((u) => [u.searchParams.get('limit'), u.searchParams.get('offset')])).toEqual([
      ['100', null],
      ['200', '100'],
      ['200', '300'],
    ])
    // The oldest unit, from the last page, can be found in the list.
    await page.locator('#page').evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
    await expect(page.getByRole('link', { name: new RegExp(stockCode(0)) })).toBeVisible()
  })

  test("a unit written in a message: its page through the screen check, with the message in the timeline", async ({ context, rich: program }) => {
    const page = await openOn(context, program)
    await checkScreen(page, program.base + '/units/' + rich.albumCode, 'unit', {
      ready: async (p) => {
        await expect(p.getByRole('heading', { level: 1 })).toHaveText(rich.albumCode)
      },
    })
    await expect(page.locator('.screen-lede')).toHaveText(/^Mentioned 1 time.* to 2 April 2024\.$/)
    await expect(page.locator('.unit-entry')).toContainText('Fridge at Uttara is not cooling')
    await expect(page.getByText(/^1 entry\. Photos are included when/)).toBeVisible()
    await expect(page.locator('.unit-chips').getByRole('link', { name: rich.albumSender })).toBeVisible()
  })
})
