import { expect, test } from './harness/fixtures'

interface JobList {
  jobs: { id: number; done: boolean; title: string; result?: string }[]
}

test('a job that finished before the page loaded raises no toast', async ({ app, program }) => {
  const { job } = await program.api<{ job: number }>('/api/health/check', {})
  await expect
    .poll(async () => (await program.api<JobList>('/api/status')).jobs.find((j) => j.id === job)?.done, { timeout: 60_000 })
    .toBe(true)
  const polled = app.waitForResponse((r) => new URL(r.url()).pathname === '/api/status')
  await app.goto('/')
  const answer = (await (await polled).json()) as JobList
  expect(answer.jobs.some((j) => j.id === job && j.done)).toBe(true)
  await expect(app.locator('.live-line')).toHaveClass(/tone-ok/)
  await expect(app.getByRole('status').filter({ has: app.locator('.toast') })).toHaveCount(0)
  await expect(app.locator('.toast')).toHaveCount(0)
})
