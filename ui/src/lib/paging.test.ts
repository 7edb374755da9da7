import { describe, expect, test, vi } from 'vitest'
import { act, renderHook } from '@testing-library/react'
import { usePaging, type PageAsk } from './paging'

interface Answer {
  items: string[]
  older?: boolean
  newer?: boolean
}

interface Asked {
  ask: PageAsk<string>
  signal: AbortSignal
  answer: (a: Answer) => Promise<void>
  fail: (message: string) => Promise<void>
}

/** A paged list over a fetch the test answers by hand, one ask at a time, in any order. */
function pagedList(options: { canKeepUp?: () => boolean; errorUntilAnswered?: boolean } = {}) {
  const asked: Asked[] = []
  const taken: { ask: PageAsk<string>; items: string[]; note: string | undefined }[] = []
  const hook = renderHook(() =>
    usePaging<Answer, string, string>({
      fetch: (ask, signal) =>
        new Promise<Answer>((resolve, reject) => {
          const settle = (f: () => void) => act(async () => f())
          asked.push({ ask, signal, answer: (a) => settle(() => resolve(a)), fail: (m) => settle(() => reject(new Error(m))) })
        }),
      take: (ask, a, note) => taken.push({ ask, items: a.items, note }),
      more: (a) => ({ start: a.older, end: a.newer }),
      note: (ask) => (ask.keepUp ? 'at the bottom' : 'anywhere'),
      ...options,
    }),
  )
  const run = (f: (p: typeof hook.result.current) => unknown) => act(async () => void f(hook.result.current))
  return { asked, taken, hook, run, now: () => hook.result.current }
}

describe('rounds', () => {
  test('a late answer of the round before is dropped, and its request aborted', async () => {
    const { asked, taken, run, now } = pagedList()
    await run((p) => p.load('first', 'chat a'))
    await run((p) => p.load('first', 'chat b'))
    expect(asked.map((a) => a.ask.where)).toEqual(['chat a', 'chat b'])
    expect(asked[0]!.signal.aborted).toBe(true)
    expect(asked[1]!.signal.aborted).toBe(false)
    await asked[1]!.answer({ items: ['b1'], older: true })
    await asked[0]!.answer({ items: ['a1'], newer: true })
    expect(taken.map((t) => t.items)).toEqual([['b1']])
    expect(now().more).toEqual({ start: true, end: false })
    expect(now().loading).toBe(false)
    expect(now().loaded).toBe(true)
  })

  test('a late failure of the round before shows nothing and leaves the new round loading', async () => {
    const { asked, run, now } = pagedList()
    await run((p) => p.load('first', 'chat a'))
    await run((p) => p.load('first', 'chat b'))
    await asked[0]!.fail('the archive is busy')
    expect(now().error).toBeUndefined()
    expect(now().loading).toBe(true)
    expect(now().idle()).toBe(false)
  })

  test('a side page of the round before lands nowhere, and a new round may start while it runs', async () => {
    const { asked, taken, run } = pagedList()
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['2', '3'], older: true, newer: true })
    await run((p) => p.load('start'))
    await run((p) => p.load('first', 'elsewhere'))
    expect(asked[1]!.signal.aborted).toBe(true)
    await asked[1]!.answer({ items: ['1'] })
    await asked[2]!.answer({ items: ['9'] })
    expect(taken.map((t) => t.ask.load + ':' + t.items.join())).toEqual(['first:2,3', 'first:9'])
  })

  test('a view that goes aborts its request', async () => {
    const { asked, run, hook } = pagedList()
    await run((p) => p.load('first'))
    hook.unmount()
    expect(asked[0]!.signal.aborted).toBe(true)
  })
})

describe('pages on either side', () => {
  test('one load at a time: a side page asked while another runs is skipped', async () => {
    const { asked, run, now } = pagedList()
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'], older: true, newer: true })
    expect(now().idle()).toBe(true)
    await run((p) => p.load('start'))
    await run((p) => p.load('end'))
    await run((p) => p.load('start'))
    expect(asked.map((a) => a.ask.load)).toEqual(['first', 'start'])
    expect(now().idle()).toBe(false)
  })

  test('each page says only for its own side whether more lies there', async () => {
    const { asked, run, now } = pagedList()
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'], older: true, newer: true })
    await run((p) => p.load('start'))
    await asked[1]!.answer({ items: ['4'], older: false, newer: false })
    expect(now().more).toEqual({ start: false, end: true })
    await run((p) => p.load('end'))
    await asked[2]!.answer({ items: ['6'], older: true, newer: false })
    expect(now().more).toEqual({ start: false, end: false })
  })

  const failures = [
    { label: 'cleared as a first page is asked', errorUntilAnswered: false, whileRetrying: undefined },
    { label: 'kept until a page answers', errorUntilAnswered: true, whileRetrying: 'no answer' },
  ]
  test.each(failures)('a failed page shows its error, $label', async ({ errorUntilAnswered, whileRetrying }) => {
    const { asked, run, now } = pagedList({ errorUntilAnswered })
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'], newer: true })
    await run((p) => p.load('end'))
    await asked[1]!.fail('no answer')
    expect(now().error).toBe('no answer')
    expect(now().loading).toBe(false)
    await run((p) => p.load('first'))
    expect(now().error).toBe(whileRetrying)
    await asked[2]!.answer({ items: ['5'] })
    expect(now().error).toBeUndefined()
  })
})

test.each<{ load: 'first' | 'end'; before: Answer[] }>([
  { load: 'first', before: [] },
  { load: 'end', before: [{ items: ['5'], newer: true }] },
])('a failed $load page says so, shows what is pending meanwhile, and a later answer clears it', async ({ load, before }) => {
  const { asked, run, now } = pagedList()
  for (const a of before) {
    await run((p) => p.load('first'))
    await asked.at(-1)!.answer(a)
  }
  await run((p) => p.load(load))
  expect(now().pending).toBe(load)
  await asked.at(-1)!.fail('no answer')
  expect([now().error, now().failed, now().pending]).toEqual(['no answer', load, undefined])
  await run((p) => p.load(load))
  await asked.at(-1)!.answer({ items: ['6'] })
  expect([now().error, now().failed]).toEqual([undefined, undefined])
})

describe('keeping up', () => {
  test('asked while a page loads, it runs once that page is in, past the new end, with what the view noted then', async () => {
    const { asked, taken, run } = pagedList()
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'], older: true })
    await run((p) => p.load('start'))
    await run((p) => p.keepUp())
    expect(asked).toHaveLength(2)
    await asked[1]!.answer({ items: ['4'], older: true })
    await vi.waitFor(() => expect(asked).toHaveLength(3))
    expect(asked.map((a) => a.ask)).toEqual([{ load: 'first' }, { load: 'start' }, { load: 'end', keepUp: true }])
    await asked[2]!.answer({ items: ['6'] })
    expect(taken.at(-1)).toEqual({ ask: { load: 'end', keepUp: true }, items: ['6'], note: 'at the bottom' })
  })

  test('it shows no loading and drops its failure', async () => {
    const { asked, run, now } = pagedList()
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'] })
    await run((p) => p.keepUp())
    expect(now().loading).toBe(false)
    expect(now().idle()).toBe(false)
    await asked[1]!.fail('offline')
    expect(now().error).toBeUndefined()
    expect(now().idle()).toBe(true)
  })

  const skipped = [
    { label: 'later pages still to load', newer: true, canKeepUp: () => true },
    { label: 'the view says not now', newer: false, canKeepUp: () => false },
  ]
  test.each(skipped)('nothing is asked with $label', async ({ newer, canKeepUp }) => {
    const { asked, run } = pagedList({ canKeepUp })
    await run((p) => p.load('first'))
    await asked[0]!.answer({ items: ['5'], newer })
    await run((p) => p.keepUp())
    expect(asked).toHaveLength(1)
  })

  test('what comes for the round before is dropped', async () => {
    const { asked, taken, run } = pagedList()
    await run((p) => p.load('first', 'chat a'))
    await asked[0]!.answer({ items: ['a5'] })
    await run((p) => p.keepUp())
    await run((p) => p.load('first', 'chat b'))
    await asked[1]!.answer({ items: ['a6'] })
    await asked[2]!.answer({ items: ['b5'] })
    expect(taken.map((t) => t.items)).toEqual([['a5'], ['b5']])
  })
})
