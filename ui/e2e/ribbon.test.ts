import { expect, test } from './harness/fixtures'

// The chart of messages per day, as the start page draws it from the seeded
// chats: 5 March 2024 (the service chat's busy morning), 6 March (one message)
// and 7 March (the Bengali chat).
test('the activity chart: one path of bars, a tip per day, and a click that picks the day', async ({ app }) => {
  await app.setViewportSize({ width: 1440, height: 900 })
  await app.goto('/')
  const chart = app.locator('figure.ribbon')
  await expect(chart).toBeVisible()
  // However many days, the bars are one path: its rectangles are its subpaths.
  const bars = chart.locator('path.bars')
  await expect(bars).toHaveCount(1)
  const heights = await bars.evaluate((p) => {
    const d = p.getAttribute('d') ?? ''
    return d.split('M').filter(Boolean).map((sub) => Number(/v(-?[\d.]+)/.exec(sub)?.[1] ?? 0))
  })
  expect(heights).toHaveLength(3)
  // Bars grow with the square root of their share: the busy day is the tallest, the one-message day the lowest.
  expect(heights[0]).toBeGreaterThan(heights[2]!)
  expect(heights[2]).toBeGreaterThan(heights[1]!)
  expect(await chart.locator('svg *').count()).toBeLessThanOrEqual(4)
  // The middle day's place shows its tip, marked on the chart.
  const box = (await chart.locator('svg').boundingBox())!
  await app.mouse.move(box.x + box.width / 2, box.y + box.height - 4)
  await expect(chart.getByRole('tooltip')).toHaveText('Wednesday 6 March 2024: 1 message, click to read')
  await expect(chart.locator('path.bar.on')).toHaveCount(1)
  await app.mouse.move(box.x + box.width / 6, box.y + box.height - 4)
  await expect(chart.getByRole('tooltip')).toHaveText(/^Tuesday 5 March 2024: \d+ messages, click to read$/)
  await app.mouse.click(box.x + box.width / 2, box.y + box.height - 4)
  await expect(app).toHaveURL(/\/search\?from=2024-03-06&to=2024-03-06$/)
})
