import type { Page } from '@playwright/test'
import { checkScreen } from './harness/check-screen'
import { fullCase, fullCaseProgram, type FullCaseArchive } from './harness/case-exports'
import { complaintChat, complaintProgram, englishSR, writeExport } from './harness/complaint-exports'
import { files } from './harness/seed'
import { test as base, expect, signIn } from './harness/fixtures'
import { intercept } from './harness/intercept'
import { watchRequests } from './harness/requests'
import { Program } from './harness/server'

// The case page on seeded archives: the case of every doubt (case-exports.ts)
// for the worker's tests that only look, a copy of its own for each test that
// moves or decides something; small complaint groups for the rest.
const test = base.extend<{ own: FullCaseArchive }, { shared: FullCaseArchive }>({
  shared: [
    async ({}, use, info) => {
      const a = await fullCaseProgram(`full-case${info.workerIndex}`)
      await use(a)
      await a.program.stop()
    },
    { scope: 'worker', timeout: 120_000 },
  ],
  own: async ({ context }, use, info) => {
    const a = await fullCaseProgram(`full-case-own${info.workerIndex}`)
    await signIn(context, a.program)
    await use(a)
    await a.program.stop()
  },
})

const fullKey = fullCase.key
const casePage = (a: FullCaseArchive) => a.program.base + '/complaints/case/' + encodeURIComponent(fullKey)

async function openShared(page: Page, a: FullCaseArchive) {
  await signIn(page.context(), a.program)
  await page.goto(casePage(a))
}

/** A program whose complaint group holds the given posts; the test stops it. */
async function groupProgram(label: string, lines: string[], photos?: string | string[]): Promise<Program> {
  const program = await Program.make(label, { exports: [writeExport('case-exports-' + label, complaintChat, lines, photos)] })
  await program.markChats([{ name: complaintChat, role: 'complaints' }])
  return program
}

/** One form with a barcode and no SR, problem line, warranty or centre; its barcode starts with 0, which it warns of. */
const noSR = ['05/03/2024, 10:00 - Rahim Uddin: Barcode: 0150201AA0099', 'Sales date: sometime in 2023', 'Details: cabinet light flickers']

async function onlyCase(program: Program): Promise<string> {
  const [only] = (await program.api<{ list: { key: string }[] }>('/api/cases')).list
  if (!only) throw new Error('no case was read')
  return only.key
}

interface CaseAnswer {
  case: { checkSig: string; joined: { pair: string; auto?: boolean }[] }
}

test.describe('the case page', () => {
  test('a whole case through the screen check', async ({ page, shared }) => {
    test.slow()
    await signIn(page.context(), shared.program)
    await checkScreen(page, casePage(shared), 'case', {
      ready: async (p) => {
        await expect(p.getByRole('heading', { level: 1, name: 'Not cooling, some noise' })).toBeVisible()
        await expect(p.locator('#page [aria-busy="true"]')).toHaveCount(0)
      },
    })
  })

  test('the head, the facts and the save dialog without dates', async ({ page: app, shared }) => {
    await openShared(app, shared)
    const crumb = app.getByRole('navigation', { name: 'Breadcrumb' })
    await expect(crumb).toHaveText('Complaints / SR 7001234567')
    await expect(crumb.getByRole('link', { name: 'Complaints' })).toHaveAttribute('href', '/complaints')
    const facts = app.locator('.case-facts')
    const rows: [string, string][] = [
      ['Reported', '5 March 2024, 10:00 by Rahim Uddinin Complaints Dhaka, posted 3 times'],
      ['Sold', '12 January 2024in use 2 months'],
      ['Within warranty', 'Yeswritten “Yes, within”'],
      ['SR line as written', '“7001 234567 (call centre)”read as 7001234567'],
      ['SRs in its posts', '7001234567, 7001234568joined as one complaint'],
      ['Model line as written', 'WFC 250 Ltrthe model shown above comes from the barcode'],
      ['Barcode as written', '“4711002 AB1234 (sticker torn)”read as 4711002AB1234'],
      ['Service centre', 'Mirpur ServiceExpert 4411'],
      ['FDD', 'FDD-22'],
      ['Corporate client', 'Agora Ltd'],
    ]
    await expect(facts.locator('dt')).toHaveText(rows.map((r) => r[0]))
    await expect(facts.locator('dd')).toHaveText(rows.map((r) => r[1]))
    await expect(app.getByRole('region', { name: 'Other lines in the form' }).getByRole('listitem')).toHaveText(['Shop: Mirpur 10', 'Phone: 01711000003'])
    await app.getByRole('button', { name: 'Save this case' }).click()
    const dialog = app.getByRole('dialog', { name: 'Save a copy of SR 7001234567' })
    await expect(dialog).toBeVisible()
    await expect(dialog.getByLabel('From (optional)')).toHaveCount(0)
    const href = await dialog.getByRole('link', { name: 'Save' }).getAttribute('href')
    const q = new URL(href!, 'http://x').searchParams
    expect([q.get('case'), q.get('title'), q.get('from'), q.get('to')]).toEqual([fullKey, 'SR 7001234567', null, null])
  })
  test('a case without an SR, already checked', async ({ page }, info) => {
    // On the program, its warning already checked.
    const program = await groupProgram(`case-nosr${info.workerIndex}`, noSR)
    try {
      const only = { key: await onlyCase(program) }
      await program.api('/api/cases/review', { key: 'ack:' + only.key, undo: false })
      const log = watchRequests(page, ['/api/cases/review'])
      await signIn(page.context(), program)
      await page.goto(program.base + '/complaints/case/' + encodeURIComponent(only.key))
      await expect(page.getByRole('navigation', { name: 'Breadcrumb' })).toHaveText('Complaints / Case')
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('No problem line')
      const facts = page.locator('.case-facts')
      await expect(facts.locator('dt')).toHaveText(['Reported', 'Sold', 'Within warranty', 'SR', 'Service centre'])
      await expect(facts.locator('dd').nth(1)).toHaveText('sometime in 2023date couldn’t be read')
      await expect(facts.locator('dd').nth(2)).toHaveText('not said')
      await expect(facts.locator('dd').nth(3)).toHaveText('not givenno SR number could be read')
      await expect(page.getByText('No photo or video is tied to this complaint yet.', { exact: false })).toBeVisible()
      await expect(page.getByRole('button', { name: /^Missing a photo/ })).toHaveCount(0)
      // Checked: the warnings are folded until shown, and Undo puts the case back under Checks.
      const doubts = page.getByRole('region', { name: 'What it isn’t sure of' })
      const warning = 'The barcode starts with 0, so the model reads as 15L. Check the barcode was typed right.'
      await expect(doubts).toContainText('You checked these.')
      await expect(doubts.getByText(warning)).toHaveCount(0)
      await doubts.getByRole('button', { name: 'Show' }).click()
      await expect(doubts.getByText(warning)).toBeVisible()
      await expect(doubts.getByRole('button', { name: 'I’ve checked these' })).toHaveCount(0)
      await doubts.getByRole('button', { name: 'Undo' }).click()
      await expect(page.getByText('Back under Checks.')).toBeVisible()
      expect(log.posts).toEqual([{ path: '/api/cases/review', body: { key: 'ack:' + only.key, undo: true } }])
      await page.getByRole('button', { name: 'Save this case' }).click()
      await expect(page.getByRole('dialog', { name: 'Save a copy of this case' })).toBeVisible()
      // The program kept the undo: the warnings wait to be checked again.
      await page.reload()
      await expect(page.getByRole('region', { name: 'What it isn’t sure of' }).getByRole('button', { name: 'I’ve checked these' })).toBeVisible()
    } finally {
      await program.stop()
    }
  })

  test('photo captions, close calls and what the case’s own posts never offer', async ({ page: app, shared }) => {
    await openShared(app, shared)
    const media = app.getByRole('region', { name: /^Photos and videos/ })
    await expect(media.getByRole('heading')).toHaveText('Photos and videos 3 files, 1 more not saved yet')
    await expect(media.locator('.case-grid').first().locator('.case-caption > span:first-child')).toHaveText([
      'Rahim, around 09:57 · sent just before the form',
      'Rahim, around 10:01 · sent just after the form',
      'Rahim, around 10:04 · sent just after the form',
      'Rahim, around 10:02 · sent just after the form',
    ])
    await expect(media.getByText('Close call: could also be')).toHaveCount(1)
    await expect(media.getByRole('link', { name: 'SR 7001239999' }).first()).toHaveAttribute('href', '/complaints/case/' + encodeURIComponent('sr:7001239999'))
    // The four pictures offer "Not this case"; the document placed by hand offers Undo; the posts offer neither.
    await expect(app.getByRole('button', { name: 'Not this case' })).toHaveCount(4)
    const said = app.getByRole('region', { name: 'What was said' })
    const post = said.getByRole('listitem').filter({ hasText: 'the complaint' }).first()
    await expect(post.getByRole('button')).toHaveCount(0)
    await expect(said.getByRole('listitem').filter({ hasText: 'posted again' }).getByRole('button')).toHaveCount(0)
    await expect(said.getByRole('listitem').filter({ hasText: 'added by hand' }).getByRole('button', { name: 'Undo' })).toBeVisible()
    // The post is folded; a later message in another chat says where it is; Show in chat opens the message.
    await expect(post.getByText('Details: Gas leak found at the condenser')).toBeHidden()
    await post.getByText('Posted the complaint form (its fields are shown above)').click()
    await expect(post.getByText('Gas leak found at the condenser', { exact: false })).toBeVisible()
    await expect(said.getByRole('listitem').filter({ hasText: 'names this SR or barcode' })).toContainText(' · in Service team')
    await expect(said.getByRole('listitem').filter({ hasText: 'a reply' }).getByRole('link', { name: 'Show in chat' })).toHaveAttribute(
      'href',
      '/chats/' + encodeURIComponent(await shared.program.chatId(complaintChat)) + '?m=' + shared.ids.reply,
    )
    // A saved photo opens the lightbox over the saved photos only.
    await media.getByRole('button', { name: /from Rahim Uddin/ }).first().click()
    await expect(app.locator('dialog.lightbox')).toContainText('1 of 3')
    await app.keyboard.press('Escape')
  })

  test('taking a close call off shows where it went, and Undo puts it back', async ({ page: app, own }) => {
    const log = watchRequests(app, ['/api/case/media'])
    await app.goto(casePage(own))
    const tile = app.locator('.case-tile').filter({ hasText: 'Close call: could also be' })
    await expect(tile).toBeVisible()
    await tile.getByRole('button', { name: 'Not this case' }).click()
    await expect(app.getByText('Taken off this case.', { exact: true })).toBeVisible()
    // Off this case, the rules put it on the other complaint it was near.
    const line = app.locator('.case-taken-off li')
    await expect(line).toHaveText(/^Taken off this case; it’s now on SR 7001239999\./)
    await expect(line.getByRole('link', { name: 'SR 7001239999' })).toHaveAttribute('href', '/complaints/case/' + encodeURIComponent('sr:7001239999'))
    await line.getByRole('button', { name: 'Undo' }).click()
    await expect(app.getByText('Put back where it was placed automatically.')).toBeVisible()
    await expect(app.locator('.case-taken-off li')).toHaveCount(0)
    await expect(app.locator('.case-tile').filter({ hasText: 'Close call: could also be' })).toBeVisible()
    expect(log.posts).toEqual([
      { path: '/api/case/media', body: { key: fullKey, message: own.ids.closeCall, action: 'remove' } },
      { path: '/api/case/media', body: { key: fullKey, message: own.ids.closeCall, action: 'auto' } },
    ])
  })

  test('the nearby list opens by itself on a close call and adds a photo here', async ({ page: app, own }) => {
    const log = watchRequests(app, ['/api/case/media'])
    await app.goto(casePage(own))
    const toggle = app.getByRole('button', { name: 'Hide' })
    await expect(toggle).toHaveAttribute('aria-expanded', 'true')
    const list = app.locator('#case-nearby-list')
    await expect(list.locator('.case-caption > span:first-child')).toHaveText([
      'Rahim, around 09:50 · on SR 7001239999',
      'Karim, around 09:52 · taken off by hand',
      'Karim, around 10:15 · on no case',
      'Salma, around 10:18 · on another case',
    ])
    await expect(list.getByText('Close call: could be this case')).toHaveCount(1)
    await expect(list.getByRole('button', { name: 'Undo' })).toHaveCount(1)
    await expect(list).not.toContainText('more than 100 files')
    await list.locator('.case-tile').first().getByRole('button', { name: 'Add here' }).click()
    await expect(app.getByText('Added to this case.')).toBeVisible()
    // The photo added is on the case now, and the list stays open for the next choice.
    await expect(list.locator('.case-tile')).toHaveCount(3)
    await list.locator('.case-tile').first().getByRole('button', { name: 'Undo' }).click()
    await expect(app.getByText('Put back where it was placed automatically.')).toBeVisible()
    expect(log.posts).toEqual([
      { path: '/api/case/media', body: { key: fullKey, message: own.ids.nearbyCloseCall, action: 'add' } },
      { path: '/api/case/media', body: { key: fullKey, message: own.ids.takenOff, action: 'auto' } },
    ])
    await toggle.click()
    await expect(app.getByRole('button', { name: 'Missing a photo? 3 files sent within half an hour' })).toHaveAttribute('aria-expanded', 'false')
    await expect(list).toHaveCount(0)
  })

  test('a chat that sent more than 100 files around the form says the list is cut', async ({ page }, info) => {
    // Someone else's 101 photos within half an hour of the form: none is on a case.
    const two = (n: number) => String(n).padStart(2, '0')
    const photos = Array.from({ length: 101 }, (_, i) => {
      const at = 9 * 60 + 40 + Math.floor(i / 3)
      return `05/03/2024, ${two(Math.floor(at / 60))}:${two(at % 60)} - Karim Sheikh: IMG-20240305-WA${String(100 + i).padStart(4, '0')}.jpg (file attached)`
    })
    const program = await groupProgram(`case-cut${info.workerIndex}`, [...noSR, ...photos])
    try {
      await signIn(page.context(), program)
      await page.goto(program.base + '/complaints/case/' + encodeURIComponent(await onlyCase(program)))
      // No close call among them: the list waits to be opened.
      await page.getByRole('button', { name: 'Missing a photo? 100 files sent within half an hour' }).click()
      await expect(page.locator('#case-nearby-list .case-quiet')).toHaveText(
        /adding it here takes it off any other\. This chat sent more than 100 files in that hour: the 100 nearest the form are shown; find the rest in the chat\.$/,
      )
      await expect(page.locator('#case-nearby-list .case-tile')).toHaveCount(100)
    } finally {
      await program.stop()
    }
  })

  test('each doubt sends its decision', async ({ page: app, own }) => {
    const log = watchRequests(app, ['/api/cases/review'])
    const before = await own.program.api<CaseAnswer>('/api/case?key=' + encodeURIComponent(fullKey))
    const auto = before.case.joined.find((j) => j.auto)!.pair
    const doubts = app.getByRole('region', { name: 'What it isn’t sure of' })
    // Each row: what is decided, the toast, what is sent, and the decision that puts the case back for the next row.
    const rows: [string, string, string, Record<string, unknown>, Record<string, unknown>][] = [
      ['maybe the same', 'They’re two complaints', 'Kept as two complaints.', { key: 'pair:sr:7001230000|sr:7001234567', decision: 'different' }, { undo: true }],
      ['an automatic join', 'It’s another complaint', 'Separated: it’s a case of its own.', { key: auto, decision: 'different' }, { undo: true }],
      ['a join by hand', 'Separate them again', 'Separated again: they’re two cases.', { key: 'pair:sr:7001234567|sr:7001234568', undo: true }, { decision: 'same' }],
      ['a clash', 'Undo this one', 'Taken back.', { key: 'pair:sr:7001234567|sr:7001230001', undo: true }, { decision: 'same' }],
      ['said to be different', 'Undo', 'Taken back: they’re flagged as maybe the same again.', { key: 'pair:sr:7001234567|sr:7001235555', undo: true }, { decision: 'different' }],
      ['the warnings', 'I’ve checked these', 'Checked. It’s off the Checks list until something new comes up.', { key: 'ack:' + fullKey, sig: before.case.checkSig }, { undo: true }],
    ]
    for (const [label, button, toast, body, back] of rows) {
      await test.step(label, async () => {
        log.posts.length = 0
        await app.goto(casePage(own))
        await doubts.getByRole('button', { name: button, exact: true }).click()
        await expect(app.getByText(toast, { exact: true })).toBeVisible()
        expect(log.posts).toEqual([{ path: '/api/cases/review', body }])
        await own.program.api('/api/cases/review', { key: body.key, ...back })
      })
    }
    await app.goto(casePage(own))
    await expect(doubts).toContainText(
      'A post of this fridge without an SR (5 March 2024, 12:00) was taken as this complaint: same barcode, same person, same fault, within a week.',
    )
    await expect(doubts).toContainText('The problem line also describes Noise. It counts under Less or no cooling only.')
    await expect(doubts).toContainText('Sales date differs between posts: “12/01/2024” / “15/01/2024”. The first post\'s is used.')
    await expect(doubts).toContainText('2 lines of the form belong to no field it knows; they’re shown below.')
    // Joining with an earlier case goes to that case's page.
    await doubts.getByRole('button', { name: 'It’s one complaint' }).click()
    await expect(app).toHaveURL(new RegExp('/complaints/case/' + encodeURIComponent('sr:7001230000') + '$'))
    await expect(app.getByRole('navigation', { name: 'Breadcrumb' })).toHaveText('Complaints / SR 7001230000')
  })

  test('the decision saves only a change, and a note too long for the archive says so first', async ({ page }, info) => {
    const program = await complaintProgram(`case-decision${info.workerIndex}`)
    try {
      const key = 'sr:' + englishSR
      const log = watchRequests(page, ['/api/case'])
      await signIn(page.context(), program)
      await page.goto(program.base + '/complaints/case/' + encodeURIComponent(key))
      const panel = page.locator('.case-decision')
      await expect(panel.locator('.case-type-chip')).toHaveText('Less or no cooling')
      await expect(panel).toContainText('from the words “not cooling”')
      await expect(panel).toContainText('What was found: gas or refrigerant (“gas leak”).')
      const save = panel.getByRole('button', { name: 'Save' })
      await expect(save).toBeDisabled()
      const status = panel.getByRole('group', { name: 'QA status' })
      await expect(status.getByRole('button', { name: 'None' })).toHaveAttribute('aria-pressed', 'true')
      await status.getByRole('button', { name: 'Unit in QA' }).click()
      await expect(save).toBeEnabled()
      await status.getByRole('button', { name: 'None' }).click()
      await expect(save).toBeDisabled()
      const note = panel.getByRole('textbox', { name: 'Note' })
      await note.fill('x'.repeat(10001))
      await expect(panel.getByRole('status')).toHaveText('This note is 10,001 characters long; a note can hold up to 10,000. Shorten it to save.')
      await expect(save).toBeDisabled()
      await note.fill('Unit collected from the shop')
      await panel.getByRole('combobox', { name: 'Sort this case by hand' }).selectOption('Gas or refrigerant')
      await status.getByRole('button', { name: 'With R&I' }).click()
      await save.click()
      await expect(page.getByText('Saved.', { exact: true })).toBeVisible()
      expect(log.posts).toEqual([{ path: '/api/case', body: { key, type: 'Gas or refrigerant', status: 'with-ri', note: 'Unit collected from the shop' } }])
      const kept = (await program.api<{ case: { type: string; typeByHand: boolean } }>('/api/case?key=' + encodeURIComponent(key))).case
      expect([kept.type, kept.typeByHand]).toEqual(['Gas or refrigerant', true])
    } finally {
      await program.stop()
    }
  })

  // Answers that fail can't be seeded: the case is the program's, its three writes are refused here.
  test('a failed save or move keeps the page and says why', async ({ page }, info) => {
    const program = await groupProgram(`case-refused${info.workerIndex}`, [...noSR, `05/03/2024, 10:01 - Rahim Uddin: ${files.album[3]} (file attached)`], files.album[3])
    try {
      const key = await onlyCase(program)
      await signIn(page.context(), program)
      const log = await intercept(page, {
        '/api/case': (req) => (req.method() === 'POST' ? [500, { error: 'That couldn\u2019t be saved. Try again.' }] : undefined),
        '/api/case/media': () => [404, { error: 'That case isn\u2019t in the archive.' }],
        '/api/cases/review': () => [409, { error: 'The warnings of this case have changed. Look at them again.' }],
      })
      await page.goto(program.base + '/complaints/case/' + encodeURIComponent(key))
      await page.locator('.case-tile').first().getByRole('button', { name: 'Not this case' }).click()
      await expect(page.getByText('That case isn’t in the archive.', { exact: true })).toBeVisible()
      await expect(page.locator('.case-taken-off li')).toHaveCount(0)
      const panel = page.locator('.case-decision')
      await panel.getByRole('button', { name: 'Closed' }).click()
      await panel.getByRole('button', { name: 'Save' }).click()
      await expect(page.getByText('That couldn’t be saved. Try again.', { exact: true })).toBeVisible()
      await expect(panel.getByRole('button', { name: 'Closed' })).toHaveAttribute('aria-pressed', 'true')
      await expect(panel.getByRole('button', { name: 'Save' })).toBeEnabled()
      // Warnings that changed since the page was drawn: the page shows the case as it is now.
      const gets = log.gets.length
      await page.getByRole('button', { name: 'I’ve checked these' }).click()
      await expect(page.getByText('The warnings of this case have changed. Look at them again.')).toBeVisible()
      await expect.poll(() => log.gets.length).toBe(gets + 1)
    } finally {
      await program.stop()
    }
  })

  test('an unknown case shows the sentence of the answer with a retry', async ({ app }) => {
    await app.goto('/complaints/case/' + encodeURIComponent('sr:0000'))
    // The program's own sentence, as it sends it.
    await expect(app.getByRole('alert')).toContainText("That case isn't in the archive (it may have been posted under a different SR).")
    await expect(app.getByRole('alert').getByRole('button', { name: 'Try again' })).toBeVisible()
  })
})
