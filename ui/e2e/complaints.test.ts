import type { Page } from '@playwright/test'
import type { FailureTypesAnswer } from '../src/api/types'
import { checkScreen } from './harness/check-screen'
import { expect, onSeeded, signIn, test } from './harness/fixtures'
import { complaintChat, complaintExports, complaintProgram, manyCasesProgram } from './harness/complaint-exports'
import { overview, overviewProgram, recentProgram, type OverviewArchive } from './harness/overview-exports'
import { intercept } from './harness/intercept'
import { watchRequests, type Requests } from './harness/requests'
import { Program } from './harness/server'

// The overview's archive (overview-exports.ts), shared by the worker's tests
// that only look at it.
const onOverview = onSeeded('overview', async (label) => (await overviewProgram(label)).program)

/** A copy of the overview's archive of the test's own, for a test that saves; the test stops it. */
async function ownOverview(page: Page, label: string): Promise<OverviewArchive> {
  const a = await overviewProgram(label)
  await signIn(page.context(), a.program)
  return a
}

test.describe('the complaints screen', () => {
  // Each look is a test of its own, so they spread over the workers.
  test.describe.configure({ mode: 'parallel' })
  const tabs: [string, string, (p: Page) => Promise<void>][] = [
    ['', 'complaints-overview', async (p) => await expect(p.getByRole('heading', { name: 'What fails most' })).toBeVisible()],
    ['?tab=cases', 'complaints-cases', async (p) => await expect(p.locator('.case-line')).toHaveCount(50)],
    ['?tab=repeats', 'complaints-repeats', async (p) => await expect(p.locator('.repeat-panel')).toHaveCount(1)],
    ['?tab=checks', 'complaints-checks', async (p) => await expect(p.locator('.check-button')).toHaveCount(14)],
    ['?tab=types', 'complaints-types', async (p) => await expect(p.locator('.type-panel')).toHaveCount(3)],
    ['?tab=reading', 'complaints-reading', async (p) => await expect(p.locator('.field-panel')).toHaveCount(14)],
  ]
  for (const [query, name, ready] of tabs) {
    onOverview(`the screen check of ${name}`, async ({ app }) => {
      // Four looks of a screen with many controls: a generous budget on a busy machine.
      test.slow()
      await checkScreen(app, '/complaints' + query, name, {
        ready: async (p) => {
          await ready(p)
          await expect(p.locator('#page [aria-busy="true"]')).toHaveCount(0)
        },
      })
    })
  }

  test('no complaints yet, but the failure types still open', async ({ page }, info) => {
    // On the program: a group of complaint forms that no one has marked as a complaint group yet.
    const program = await Program.make(`complaints-empty${info.workerIndex}`, { exports: complaintExports() })
    try {
      await signIn(page.context(), program)
      const app = page
      const log = watchRequests(app, ['/api/failure-types'])
      for (const tab of ['', '?tab=cases', '?tab=checks', '?tab=reading']) {
        await app.goto(program.base + '/complaints' + tab)
        await expect(app.getByRole('heading', { name: 'No complaints yet' })).toBeVisible()
        await expect(app.getByRole('link', { name: 'Bring in older messages' })).toHaveAttribute('href', '/settings#old-messages')
        await expect(app.getByText(complaintChat)).toBeVisible()
      }
      await checkScreen(app, program.base + '/complaints', 'complaints-empty', {
        ready: async (p) => await expect(p.getByRole('heading', { name: 'No complaints yet' })).toBeVisible(),
      })
      await app.goto(program.base + '/complaints?tab=types')
      await expect(app.locator('.type-panel')).toHaveCount(15)
      await expect(app.getByRole('heading', { name: 'No complaints yet' })).toHaveCount(0)
      expect(log.gets.length).toBeGreaterThan(0)
    } finally {
      await program.stop()
    }
  })
})

// The list and its choices on the program: a complaint group of more than a
// page of one model's noises (manyCases), shared by the worker's tests, which
// only read it.
const seeded = onSeeded('many-cases', manyCasesProgram)
const casesQueries = (log: Requests) => log.gets.map((g) => g.slice(g.indexOf('?') + 1))

test.describe('the complaints screen on a seeded archive', () => {
  seeded('tab switches keep the page and fetch nothing; choices drop the page; the download matches the list', async ({ app }) => {
    const routes = watchRequests(app, ['/api/cases'])
    await app.goto('/complaints?tab=cases&page=2&model=185L')
    await expect(app.locator('.case-line')).toHaveCount(3)
    expect(casesQueries(routes)).toEqual(['model=185L&page=2'])
    await expect(app.getByRole('link', { name: 'Save as spreadsheet' })).toHaveAttribute('href', '/export/cases?model=185L&page=2')
    for (const name of ['Same unit again', 'Checks', 'Overview', 'Cases']) {
      const link = app.getByRole('navigation', { name: 'Views' }).getByRole('link', { name: new RegExp('^' + name) })
      await link.click()
      // The tab shows as open once the screen has drawn it; only then does the next choice start from it.
      await expect(link).toHaveAttribute('aria-current', 'page')
      await expect(app).toHaveURL(/page=2/)
    }
    expect(casesQueries(routes)).toEqual(['model=185L&page=2'])
    await app.getByRole('combobox', { name: 'All failure types' }).selectOption('Noise')
    await expect(app).toHaveURL(/\/complaints\?model=185L&tab=cases&type=Noise$/)
    await expect.poll(() => casesQueries(routes)).toEqual(['model=185L&page=2', 'model=185L&type=Noise'])
    await expect(app.getByRole('link', { name: 'Save as spreadsheet' })).toHaveAttribute('href', '/export/cases?model=185L&type=Noise')
    // The pager sets the page and keeps the tab.
    await app.getByRole('button', { name: 'Next' }).click()
    await expect(app).toHaveURL(/type=Noise&page=2$/)
    await expect(app).toHaveURL(/tab=cases/)
  })

  seeded('the search box writes q after a pause, once, keeping the tab; Clear choices keeps tab, once and by', async ({ app }) => {
    const routes = watchRequests(app, ['/api/cases'])
    // The page's clock runs only when told, so the pause between letters never depends on the machine:
    // installed, it would run on by itself while the letters are typed.
    await app.clock.install()
    await app.clock.pauseAt(Date.now() + 60_000)
    await app.goto('/complaints?tab=repeats&once=1&by=found&month=2024-03&repeat=1')
    await expect(app.getByRole('button', { name: 'Units with more than one complaint' })).toBeVisible()
    await expect(app.getByRole('button', { name: 'Reported in March 2024' })).toBeVisible()
    const before = casesQueries(routes).length
    await app.getByRole('searchbox', { name: 'Find cases' }).pressSequentially('ice')
    await app.clock.runFor(299)
    expect(casesQueries(routes).length).toBe(before)
    await app.clock.runFor(1)
    await expect(app).toHaveURL(/q=ice/)
    await expect(app).toHaveURL(/tab=repeats/)
    await expect.poll(() => casesQueries(routes).slice(before)).toEqual(['q=ice&once=1&by=found&month=2024-03&repeat=1'])
    await app.getByRole('button', { name: 'Clear choices' }).click()
    await expect(app).toHaveURL(/\/complaints\?tab=repeats&once=1&by=found$/)
    await expect(app.getByRole('searchbox', { name: 'Find cases' })).toHaveValue('')
    await expect(app.getByRole('button', { name: 'Units with more than one complaint' })).toHaveCount(0)
    await expect(app.getByRole('button', { name: 'Clear choices' })).toHaveCount(0)
    // The emptied box doesn't write the old words back once it settles.
    await app.clock.runFor(400)
    await expect.poll(() => casesQueries(routes).at(-1)).toBe('once=1&by=found')
    await expect(app).toHaveURL(/\/complaints\?tab=repeats&once=1&by=found$/)
  })

  seeded('a chip removes only its own key; the phone toggle shows how many are chosen', async ({ app }) => {
    await app.setViewportSize({ width: 390, height: 844 })
    await app.goto('/complaints?tab=cases&repeat=1&check=nosale&once=1')
    const toggle = app.getByRole('button', { name: /Choose model, type, dates…/ })
    await expect(toggle).toHaveText('Choose model, type, dates… (2 chosen)')
    await expect(toggle).toHaveAttribute('aria-expanded', 'false')
    await expect(app.getByRole('searchbox', { name: 'Find cases' })).toBeHidden()
    await toggle.click()
    await expect(app.getByRole('button', { name: 'Hide choices' })).toHaveAttribute('aria-expanded', 'true')
    await app.getByRole('button', { name: /^Check: have no sales date the archive could read/ }).click()
    await expect(app).toHaveURL(/\/complaints\?tab=cases&repeat=1&once=1$/)
  })

  seeded('checks read in the singular for one case and drill to their cases', async ({ app }) => {
    await app.goto('/complaints?tab=checks&page=3')
    await expect(app.getByRole('button', { name: "1 case has no sales date the archive could read, so its time in service isn't known. Show them" })).toBeVisible()
    // A pair that may be one complaint is two cases, so that check never reads in the singular.
    await expect(app.getByRole('button', { name: /^2 cases may be one complaint posted twice.*They're counted separately/ })).toBeVisible()
    await expect(app.getByRole('button', { name: /^No cases have a sales date after/ })).toBeDisabled()
    await expect(app.locator('.unread-banner')).toHaveCount(0)
    await app.getByRole('button', { name: /^4 cases have no barcode/ }).click()
    await expect(app).toHaveURL(/\/complaints\?tab=cases&check=barcode$/)
    await expect(app.locator('.unread-banner')).toContainText('2 posts look like complaints')
    await app.getByRole('link', { name: 'Review' }).click()
    await expect(app).toHaveURL(/tab=checks&check=barcode|check=barcode&tab=checks/)
  })
})

test.describe('the complaints overview on a seeded archive', () => {
  test.describe.configure({ mode: 'parallel' })
  onOverview('overview drills set their keys and open the cases', async ({ app }) => {
    await app.goto('/complaints?page=2')
    const rows: [string, () => Promise<void>, Record<string, string>][] = [
      ['a failure type', () => app.getByRole('region', { name: 'What fails most' }).getByRole('button', { name: /^Noise/ }).click(), { tab: 'cases', type: 'Noise' }],
      ['a rising model', () => app.getByRole('button', { name: /^250L model/ }).click(), { tab: 'cases', model: '250L', from: overview.from, to: overview.to }],
      ['a QA step', () => app.getByRole('button', { name: '7 Closed' }).click(), { tab: 'cases', status: 'closed' }],
      ['a month', () => app.getByRole('button', { name: 'April 2024: 7 cases' }).click(), { tab: 'cases', month: '2024-04' }],
      ['a model and type cell', () => app.getByRole('button', { name: '250L, Noise: 9 cases' }).click(), { tab: 'cases', model: '250L', type: 'Noise' }],
      ['a version', () => app.getByRole('button', { name: /^250L version 0102/ }).click(), { tab: 'cases', model: '250L', ver: '0102' }],
      ['an outlined cell', () => app.getByRole('button', { name: 'Noise: the details repeat the problem in 26 cases' }).click(), { tab: 'cases', reported: 'Noise', finding: 'Noise' }],
      ['a time in use cell', () => app.getByRole('button', { name: 'Noise, first month: 9 cases' }).click(), { tab: 'cases', type: 'Noise', bucket: '1' }],
      ['an expert', () => app.getByRole('button', { name: /^Expert 1021 TS: Rahim Uddin, Salma Akter \+2/ }).click(), { tab: 'cases', expert: '1021' }],
    ]
    for (const [label, click, want] of rows) {
      await test.step(label, async () => {
        await app.goto('/complaints?page=2')
        await click()
        await expect.poll(() => Object.fromEntries(new URL(app.url()).searchParams)).toEqual(want)
      })
    }
  })

  onOverview('overview edges: no rising below two windows, "N more", an unshaded diagonal, the month so far, absent panels', async ({ app, seeded }, info) => {
    // Nine rise in the overview's last month: six are shown.
    await app.goto(seeded.base + '/complaints')
    await expect(app.getByText('3 more rising less clearly aren’t shown.')).toBeVisible()

    // The steady model alone: half a year behind it, and nothing rising.
    await app.goto(seeded.base + '/complaints?model=' + overview.steadyModel)
    await expect(app.getByText('Nothing is rising.')).toBeVisible()
    await expect(app.getByRole('region', { name: 'Rising in the last 30 days' })).toContainText('over the 5 months before.')

    // Display faults of last month and this one: less than two months behind them, no statuses, versions or sales dates.
    const recent = await recentProgram(`overview-recent${info.workerIndex}`)
    try {
      await signIn(app.context(), recent)
      await app.goto(recent.base + '/complaints')
      await expect(app.getByRole('heading', { name: 'What fails most' })).toBeVisible()
      for (const gone of ['Rising in the last 30 days', 'QA follow-up', 'Model versions', 'By the month the fridge was sold']) {
        await expect(app.getByRole('heading', { name: gone })).toHaveCount(0)
      }
      const found = app.getByRole('region', { name: 'Reported problem, and what was found' })
      await expect(found.locator('.heat-button.diagonal')).toHaveCount(1)
      await expect(found.locator('.heat-button:not(.diagonal)')).toHaveCount(0)
      const all = app.getByRole('group', { name: 'All cases' })
      await expect(all.getByRole('button', { name: new RegExp(` so far: 2 cases$`) })).toHaveClass(/partial/)
      await expect(all.locator('.month-axis')).toContainText('(so far)')
    } finally {
      await recent.stop()
    }
  })
})

test.describe('the editors on a seeded archive', () => {
  test.describe.configure({ mode: 'parallel' })
  test('failure types: blank names dropped, commas split, two presses to remove, Start again stays local', async ({ page: app }, info) => {
    const own = await ownOverview(app, `editor-types${info.workerIndex}`)
    try {
      const routes = watchRequests(app, ['/api/cases', '/api/failure-types'])
      await app.goto(own.program.base + '/complaints?tab=types')
      const panels = app.locator('.type-panel')
      await expect(panels).toHaveCount(3)
      await expect(app.getByText('5 cases match no type yet.')).toBeVisible()
      const save = app.getByRole('button', { name: 'Save and sort again' })
      await expect(save).toBeDisabled()

      // A type without hand-sorted cases goes at once; one with them asks first, and "Keep it" withdraws.
      await app.getByRole('button', { name: 'Remove Noise' }).click()
      await expect(app.getByText('You sorted 3 cases into “Noise” by hand.', { exact: false })).toBeVisible()
      await app.getByRole('button', { name: 'Keep it' }).click()
      await expect(panels).toHaveCount(3)
      await app.getByRole('button', { name: 'Remove Noise' }).click()
      await app.getByRole('button', { name: 'Remove Noise' }).click()
      await expect(panels).toHaveCount(2)

      // Start again only changes the working copy; every suggested type then reads "new".
      await app.getByRole('button', { name: 'Start again from the suggested list' }).click()
      await expect(panels).toHaveCount(15)
      await expect(panels.locator('.type-count')).toHaveText(Array<string>(15).fill('new'))
      expect(routes.posts).toEqual([])
      await app.getByRole('button', { name: 'Undo changes' }).click()
      await expect(panels).toHaveCount(3)
      await expect(save).toBeDisabled()

      await panels.nth(0).getByRole('textbox', { name: 'Name of this failure type' }).fill('   ')
      await app.getByRole('textbox', { name: 'Words for Water leakage' }).fill('water, leak\npani pore')
      await panels.nth(2).getByRole('button', { name: 'Move up' }).click()
      await app.getByRole('button', { name: 'Add a failure type' }).click()
      await expect(panels.nth(3).locator('.type-count')).toHaveText('new')
      const gets = routes.gets.filter((g) => g.startsWith('/api/cases')).length
      await save.click()
      await expect(app.getByText('Failure types saved. Every case has been sorted again.')).toBeVisible()
      expect(routes.posts.map((s) => s.body)).toEqual([
        {
          types: [
            { id: own.typeIds['Water leakage'], name: 'Water leakage', deny: true, words: ['water', 'leak', 'pani pore'] },
            { id: own.typeIds['Noise'], name: 'Noise', deny: true, words: ['noise', 'sound', 'awaj'] },
            { name: 'New failure type', deny: false, words: [] },
          ],
        },
      ])
      // The editor loads again and the screen's figures follow.
      await expect.poll(() => routes.gets.filter((g) => g.startsWith('/api/cases')).length).toBeGreaterThan(gets)
      await expect(panels).toHaveCount(3)
      await expect(save).toBeDisabled()
      expect((await own.program.api<FailureTypesAnswer>('/api/failure-types')).types.map((t) => t.name)).toEqual(['Water leakage', 'Noise', 'New failure type'])
    } finally {
      await own.program.stop()
    }
  })

  // A refusal can't be seeded: the editor is the program's, its save is refused here.
  onOverview("a refused save keeps the edits and shows the server's sentence", async ({ app }) => {
    await intercept(app, {
      '/api/failure-types': (req) => (req.method() === 'POST' ? [500, { error: "The failure types couldn't be saved. Try again." }] : undefined),
    })
    await app.goto('/complaints?tab=types')
    await app.getByRole('textbox', { name: 'Words for Noise' }).fill('noise')
    await app.getByRole('button', { name: 'Save and sort again' }).click()
    await expect(app.getByText("The failure types couldn't be saved. Try again.")).toBeVisible()
    await expect(app.getByRole('textbox', { name: 'Words for Noise' })).toHaveValue('noise')
    await expect(app.getByRole('button', { name: 'Save and sort again' })).toBeEnabled()
  })

  test('field names: a field without names is refused by name; a save sends the rules alone', async ({ page: app }, info) => {
    const own = await ownOverview(app, `editor-fields${info.workerIndex}`)
    try {
      const routes = watchRequests(app, ['/api/failure-types'])
      await app.goto(own.program.base + '/complaints?tab=reading')
      await app.getByRole('textbox', { name: 'Names for SR' }).fill(' , ')
      await app.getByRole('textbox', { name: 'Names for Model' }).fill('')
      await app.getByRole('button', { name: 'Save and read again' }).click()
      await expect(app.getByText('Give each field at least one name (SR, Model has none).')).toBeVisible()
      expect(routes.posts).toEqual([])

      await app.getByRole('button', { name: 'Start again from the suggested names and words' }).click()
      await expect(app.getByRole('textbox', { name: 'Names for SR' })).toHaveValue('sr no\nsr number\nsr\nservice request\nএসআর\nএস আর')
      await app.getByRole('textbox', { name: 'Words that say no before a word' }).fill('no, without\nchara')
      await app.getByRole('button', { name: 'Save and read again' }).click()
      await expect(app.getByText('Saved. Every post has been read again.')).toBeVisible()
      const [post] = routes.posts
      const body = post!.body as { rules: { fields: { key: string; names: string[] }[]; partWords: string[]; denyBefore: string[] }; types?: unknown }
      expect(body.types).toBeUndefined()
      expect(body.rules.fields.map((f) => f.key)).toEqual(['expert', 'csm', 'sr', 'barcode', 'model', 'warranty', 'sales', 'fdd', 'corporate', 'problem', 'details'])
      expect(body.rules.fields[2]!.names).toEqual(['sr no', 'sr number', 'sr', 'service request', 'এসআর', 'এস আর'])
      expect(body.rules.partWords).toEqual(['door', 'body', 'panel', 'board', 'handle', 'hinge', 'cabinet', 'dorja', 'দরজা', 'বডি'])
      expect(body.rules.denyBefore).toEqual(['no', 'without', 'chara'])
      expect((await own.program.api<FailureTypesAnswer>('/api/failure-types')).rules.denyBefore).toEqual(['no', 'without', 'chara'])
    } finally {
      await own.program.stop()
    }
  })
})

test.describe('the editors against the program', () => {
  let program: Program
  test.beforeAll(async () => {
    program = await complaintProgram('failure-types')
  })
  test.afterAll(async () => {
    await program?.stop()
  })

  test('a type added and its words saved reach the archive; the field names come back as saved', async ({ page: app, context }) => {
    await signIn(context, program)
    await app.goto(program.base + '/complaints?tab=types')
    const panels = app.locator('.type-panel')
    await expect(panels).toHaveCount(15)
    await app.getByRole('button', { name: 'Add a failure type' }).click()
    await panels.nth(15).getByRole('textbox', { name: 'Name of this failure type' }).fill('Handle broken')
    await app.getByRole('textbox', { name: 'Words for Handle broken' }).fill('handle bhanga, handle broken')
    await app.getByRole('button', { name: 'Save and sort again' }).click()
    await expect(app.getByText('Failure types saved. Every case has been sorted again.')).toBeVisible()
    await expect(panels).toHaveCount(16)
    const saved = (await program.api<FailureTypesAnswer>('/api/failure-types')).types.find((t) => t.name === 'Handle broken')
    expect(saved?.words).toEqual(['handle bhanga', 'handle broken'])
    expect(saved?.id).toBeGreaterThan(0)

    await app.goto(program.base + '/complaints?tab=reading')
    const sr = app.getByRole('textbox', { name: /^Names for SR/ }).first()
    await expect(sr).not.toHaveValue('')
    await sr.fill((await sr.inputValue()) + ', SR nambar')
    await app.getByRole('button', { name: 'Save and read again' }).click()
    await expect(app.getByText('Saved. Every post has been read again.')).toBeVisible()
    await expect(sr).toHaveValue(/\nSR nambar$/)
    const rules = (await program.api<FailureTypesAnswer>('/api/failure-types')).rules
    expect(rules.fields.some((f) => f.names.includes('SR nambar'))).toBe(true)
  })
})
