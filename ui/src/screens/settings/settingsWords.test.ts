import { describe, expect, it } from 'vitest'
import { unwordedText } from '../../lib/failure'
import { backupLine, bringingInText, checkWords, gapActionName, lastFailureWords } from './ImportsSafety'
import type { Job } from '../../api/types'
import { canStop, jobBarWidth, jobState } from './JobRow'
import { connectedLine, phoneDigits } from '../../components/LinkPanel'

const at = new Date(2024, 2, 5, 14, 7).getTime()

describe('the link panel', () => {
  it.each([
    ['5 digits', '01711', 5],
    ['8 digits with signs and blanks', '+880 17-111', 8],
    ['letters ignored', 'abc', 0],
  ])('%s', (_label, typed, n) => {
    expect(phoneDigits(typed)).toBe(n)
  })
  it.each([
    ['everything known', { name: 'Rahim', account: '8801711000000', since: at, phoneSeen: at + 60_000 }, 'Rahim, 8801711000000 · linked and online since 5 March 2024 14:07 · your phone was last online just now'],
    ['only the account', { account: '8801711000000' }, '8801711000000'],
  ])('connected line: %s', (_label, l, want) => {
    expect(connectedLine(l, at + 90_000)).toBe(want)
  })
})

describe('older messages', () => {
  it.each([
    ['one file by its name', ['WhatsApp Chat with Asha.zip'], 'Bringing in WhatsApp Chat with Asha.zip.'],
    ['two files by their number', ['a.txt', 'b.jpg'], 'Bringing in 2 files.'],
  ])('%s', (_label, names, want) => {
    expect(bringingInText(names)).toBe(want)
  })
  it.each([
    ['plain', { dir: 'd', device: 'Rahim’s iPhone', ios: '17.2', date: at, encrypted: false }, 'Backed up 5 March 2024 14:07'],
    ['encrypted and brought in', { dir: 'd', device: '', ios: '17.2', date: at, encrypted: true, imported: at + 10_000 }, 'Backed up 5 March 2024 14:07 · protected with a password · brought in just now'],
  ])('backup line: %s', (_label, b, want) => {
    expect(backupLine(b, at + 20_000)).toBe(want)
  })
  it('the last failure reads as one paragraph', () => {
    expect(lastFailureWords({ title: 'Bringing in your iPhone backup', error: 'The password is wrong.', at })).toEqual({
      text: 'Bringing in your iPhone backup didn’t finish (5 March 2024 14:07): The password is wrong. Anything saved before it stopped is kept; trying again carries on from there.',
    })
  })
  it('a last failure in technical words reads in Pellistan’s, the words under Details', () => {
    expect(lastFailureWords({ title: 'Bringing in your iPhone backup', error: 'open Manifest.db: SQLite said: file is not a database', at })).toEqual({
      text: `Bringing in your iPhone backup didn’t finish (5 March 2024 14:07): ${unwordedText} Anything saved before it stopped is kept; trying again carries on from there.`,
      details: 'open Manifest.db: SQLite said: file is not a database',
    })
  })
  it.each([
    [undefined, '3%'],
    [0, '3%'],
    [0.02, '3%'],
    [0.5, '50%'],
    [1, '100%'],
  ])('job bar for %s', (pct, want) => {
    expect(jobBarWidth(pct)).toBe(want)
  })
})

describe('safety', () => {
  it.each([
    ['never', null, undefined, { text: 'Not checked yet.' }],
    ['ok', { ok: true, at, records: 40, files: 3 }, undefined, { text: 'Checked just now: nothing has changed.' }],
    [
      'ok, but the archive file is damaged',
      { ok: true, at, records: 40, files: 3 },
      'malformed inverted index for FTS5 table main.message_fts_tri',
      { text: 'Checked just now: the messages and files were as saved, but the archive file itself is damaged (see above).' },
    ],
    [
      'failed in its words',
      { ok: false, at, records: 42, problem: 'Saved record 42 was changed after it was written.' },
      undefined,
      { text: 'Checked just now: Saved record 42 was changed after it was written.' },
    ],
    [
      'failed in technical words',
      { ok: false, at, records: 17, problem: 'raw log altered at event 17' },
      undefined,
      { text: 'Checked just now: the check couldn’t finish.', details: 'raw log altered at event 17' },
    ],
  ])('%s', (_label, last, fileProblem, want) => {
    expect(checkWords(last, fileProblem, at + 1000)).toEqual(want)
  })
})

describe('the buttons of what’s missing', () => {
  it('are named after their item, so a list of “Seen” buttons reads apart', () => {
    const rows: [Parameters<typeof gapActionName>[1], string][] = [
      [{ chat: 'Service team', text: '3 photos were never saved.' }, 'Seen: Service team, 3 photos were never saved.'],
      [{ text: 'A chat export is missing its first week.' }, 'Seen: A chat export is missing its first week.'],
    ]
    for (const [item, want] of rows) expect(gapActionName('Seen', item)).toBe(want)
  })
})

describe('a job row', () => {
  const job = (over: Partial<Job>): Job => ({ id: 1, kind: 'export', title: 'Bringing in chat.zip', done: false, started: 0, ...over })
  it.each([
    ['a running export', job({}), 'running', true],
    ['a running backup: it can’t stop midway', job({ kind: 'backup' }), 'running', false],
    ['a running check', job({ kind: 'check' }), 'running', false],
    ['a finished export', job({ done: true, result: 'Brought in 3 messages.' }), 'done', false],
    ['a failed export', job({ done: true, error: 'That file isn’t a chat export.' }), 'failed', false],
    ['an export stopped when asked', job({ done: true, stopped: true, error: 'Stopped before the end. Nothing of this export was kept.' }), 'stopped', false],
  ])('%s', (_label, j, state, stops) => {
    expect(jobState(j)).toBe(state)
    expect(canStop(j)).toBe(stops)
  })
})
