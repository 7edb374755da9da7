import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'

const rows = (page: Page) => page.locator('.people-row')
const barWidth = (page: Page, name: string) =>
  rows(page)
    .filter({ hasText: name })
    .locator('.count-bar > span')
    .evaluate((el) => (el as HTMLElement).style.width)

test.describe('the people page', () => {
  test('everyone who wrote, through the screen check', async ({ app }) => {
    await checkScreen(app, '/people', 'people', {
      ready: async (page) => {
        await expect(rows(page).filter({ hasText: 'Karim Sheikh' })).toBeVisible()
      },
    })
  })

  test('find, orders, bars against the busiest overall, and a row opens the person', async ({ app }) => {
    await app.goto('/people')
    await expect(rows(app).filter({ hasText: 'Karim Sheikh' })).toBeVisible()
    await app.getByRole('button', { name: 'Most messages' }).click()
    await expect(rows(app).first()).toContainText('Karim Sheikh')
    expect(await barWidth(app, 'Karim Sheikh')).toBe('100%')
    const rahimBar = await barWidth(app, 'Rahim Uddin')

    const find = app.getByRole('searchbox', { name: 'Find a person' })
    await find.fill('rahim u')
    await expect(rows(app)).toHaveCount(1)
    // The bar keeps its scale when the busiest person is filtered out.
    expect(await barWidth(app, 'Rahim Uddin')).toBe(rahimBar)
    expect(rahimBar).not.toBe('100%')

    await find.fill('nobody at all')
    await expect(app.getByRole('heading', { name: 'Nobody by that name' })).toBeVisible()

    await find.fill('karim')
    await rows(app).first().click()
    await expect(app).toHaveURL(/\/people\/[^/]+$/)
  })
})
