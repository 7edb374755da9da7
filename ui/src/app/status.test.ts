import { describe, expect, test, vi } from 'vitest'
import type { Job, Status } from '../api/types'
import { unwordedText } from '../lib/failure'
import { announceJobs, nextPollGap, reachAfter, type PollOutcome, type Reaching } from './status'

function status(tone: 'ok' | 'wait' | 'bad', jobs: Partial<Job>[] = []): Status {
  return {
    link: { state: tone === 'ok' ? 'connected' : 'needs_pairing', label: 'x', tone, running: true },
    toCheck: 0,
    jobs: jobs.map((j, i) => ({ id: i + 1, kind: 'backup', title: 'Backup', done: false, started: 0, ...j })),
    lastSaved: 0,
  }
}

test.each([
  ['connected and idle', status('ok'), false, false, 5000],
  ['a job running', status('ok', [{ done: false }]), false, false, 2500],
  ['only finished jobs', status('ok', [{ done: true }]), false, false, 5000],
  ['pairing', status('wait'), false, false, 2500],
  ['link broken', status('bad'), false, false, 2500],
  ['last poll failed', status('ok'), true, false, 4000],
  ['no answer yet, failed', undefined, true, false, 4000],
  ['hidden, busy', status('ok', [{ done: false }]), false, true, 15000],
  ['hidden, failed', status('ok'), true, true, 15000],
])('poll gap: %s', (_label, s, failed, hidden, want) => {
  expect(nextPollGap(s, failed, hidden)).toBe(want)
})

describe('job toasts', () => {
  const job = (id: number, over: Partial<Job>): Job => ({ id, kind: 'backup', title: 'Back up the archive', done: false, started: 0, ...over })

  test('only a change from not done to done raises a toast, once', () => {
    const show = vi.fn()
    const seen = new Map<number, boolean>()
    announceJobs([job(1, {}), job(2, { done: true, result: 'old' })], seen, show)
    expect(show).not.toHaveBeenCalled() // first sight: running, or already done
    announceJobs([job(1, { done: true, error: 'The drive is full.' }), job(2, { done: true, result: 'old' })], seen, show)
    announceJobs([job(1, { done: true, error: 'The drive is full.' })], seen, show)
    expect(show.mock.calls).toEqual([[{ text: 'Back up the archive: The drive is full.', tone: 'bad' }]])
  })

  test.each([
    ['in its words', { error: 'The drive is full.' }, { text: 'Back up the archive: The drive is full.', tone: 'bad' }],
    [
      'in an error chain',
      { error: 'open backup: read Manifest.db: database disk image is malformed' },
      { text: `Back up the archive: ${unwordedText}`, details: 'open backup: read Manifest.db: database disk image is malformed', tone: 'bad' },
    ],
  ])('a failed end %s: its own words, a technical text under Details', (_label, over, want) => {
    const show = vi.fn()
    const seen = new Map<number, boolean>([[5, false]])
    announceJobs([job(5, { done: true, ...over })], seen, show)
    expect(show).toHaveBeenCalledWith(want)
  })

  test.each([
    ['with a result', { result: 'Saved 3 files.' }, { text: 'Saved 3 files.', tone: 'ok' }],
    ['without one', {}, { text: 'Back up the archive: done.', tone: 'ok' }],
    ['stopped when asked', { error: 'Stopped before the end.', stopped: true }, { text: 'Back up the archive: Stopped before the end.', tone: 'ok' }],
  ])('a good end %s', (_label, over, want) => {
    const show = vi.fn()
    const seen = new Map<number, boolean>([[5, false]])
    announceJobs([job(5, { done: true, ...over })], seen, show)
    expect(show).toHaveBeenCalledWith(want)
  })
})

describe('whether the program can be reached', () => {
  const after = (outcomes: PollOutcome[]) => outcomes.reduce<Reaching>((r, o) => reachAfter(r, o), { reach: 'ok', misses: 0 }).reach
  test.each<[string, PollOutcome[], string]>([
    ['one missed poll is no stop', ['answered', 'no answer'], 'ok'],
    ['two missed polls still aren’t', ['no answer', 'no answer'], 'ok'],
    ['three in a row are', ['answered', 'no answer', 'no answer', 'no answer'], 'stopped'],
    ['an answer between them starts the count again', ['no answer', 'no answer', 'answered', 'no answer', 'no answer'], 'ok'],
    ['an error status is an answer: the program runs', ['no answer', 'no answer', 'error', 'no answer'], 'ok'],
    ['back after a stop', ['no answer', 'no answer', 'no answer', 'answered'], 'ok'],
    ['the gate’s refusal locks out at once', ['answered', 'locked out'], 'locked'],
    ['locked out, then let in again', ['locked out', 'locked out', 'answered'], 'ok'],
    ['locked out, then gone', ['locked out', 'no answer', 'no answer', 'no answer'], 'stopped'],
    ['gone, then back with another key', ['no answer', 'no answer', 'no answer', 'locked out'], 'locked'],
  ])('%s', (_label, outcomes, want) => {
    expect(after(outcomes)).toBe(want)
  })
})
