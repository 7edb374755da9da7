import { checkScreen } from './harness/check-screen'
import { expect, test } from './harness/fixtures'
import { serviceChat } from './harness/seed'

test.describe('the person page', () => {
  test('someone known only from an export: head, lede, chats, tiles and latest messages', async ({ app }) => {
    await app.goto('/people')
    await app.locator('.people-row').filter({ hasText: 'Karim Sheikh' }).click()
    await expect(app.getByRole('heading', { level: 1 })).toHaveText('Karim Sheikh')
    const address = new URL(app.url()).pathname
    const id = decodeURIComponent(address.split('/').pop()!)
    await checkScreen(app, address, 'person', {
      ready: async (page) => {
        await expect(page.getByRole('heading', { name: 'Latest messages' })).toBeVisible()
      },
    })
    await app.goto(address)
    await expect(app.locator('.screen-lede')).toHaveText(new RegExp(`^Wrote \\d+ messages (on|between) .*, most of them in ${serviceChat}\\.$`))
    await expect(app.getByText('Their WhatsApp number isn’t known yet')).toBeVisible()
    await expect(app.getByRole('link', { name: 'Search their messages' })).toHaveAttribute('href', '/search?people=' + encodeURIComponent(id))
    await expect(app.getByRole('link', { name: 'See them all' })).toHaveAttribute('href', '/photos?people=' + encodeURIComponent(id))
    await expect(app.locator('.person-tiles .media-tile').first()).toBeVisible()
    expect(await app.locator('.person-tiles .media-tile').count()).toBeLessThanOrEqual(12)
    await expect(app.getByRole('region', { name: 'Chats' }).getByRole('link', { name: new RegExp(serviceChat) })).toBeVisible()
    await expect(app.getByRole('link', { name: /^All \d+ · / })).toBeVisible()
  })

  test("the owner's page has no direct chat, names or numbers", async ({ app }) => {
    await app.goto('/people/me')
    await expect(app.getByRole('heading', { level: 1 })).toBeVisible()
    await expect(app.getByRole('link', { name: 'Search their messages' })).toBeVisible()
    await expect(app.locator('.person-also')).toHaveCount(0)
    await expect(app.locator('.person-direct')).toHaveCount(0)
    await expect(app.getByRole('button', { name: /^Track your chat/ })).toHaveCount(0)
  })

  test("a person without messages shows the server's sentence", async ({ app }) => {
    await app.goto('/people/nobody-here')
    await expect(app.getByRole('alert')).toContainText('Nobody by that ID has messages in the archive.')
  })
})
