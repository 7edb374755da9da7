import { expect, test } from './harness/fixtures'

// The chart of messages per day, as the start page draws it from the seeded
// chats: 5 March 2024 (the service chat's busy morning), 6 March (one message)
// and 7 March (the Bengali chat).
test('the activity chart: a bar per day with messages, its tip, and a click that picks the day', async ({ app }) => {
  await app.setViewportSize({ width: 1440, height: 900 })
  await app.goto('/')
  const chart = app.locator('figure.ribbon')
  await expect(chart).toBeVisible()
  const bars = chart.locator('rect.bar')
  await expect(bars).toHaveCount(3)
  // Bars grow with the square root of their share: the busy day is the tallest, the one-message day the lowest.
  const heights = await bars.evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('height'))))
  expect(heights[0]).toBeGreaterThan(heights[2]!)
  expect(heights[2]).toBeGreaterThan(heights[1]!)
  // The middle day's hit area shows its tip.
  await chart.locator('rect.hit').nth(1).hover()
  await expect(chart.getByRole('tooltip')).toHaveText('Wednesday 6 March 2024: 1 message, click to read')
  await chart.locator('rect.hit').nth(1).click()
  await expect(app).toHaveURL(/\/search\?from=2024-03-06&to=2024-03-06$/)
})
