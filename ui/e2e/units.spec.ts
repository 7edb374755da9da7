import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'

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
