import type { ReactNode } from 'react'
import { afterEach, describe, expect, test, vi } from 'vitest'
import { act, renderHook } from '@testing-library/react'
import * as cases from '../api/cases'
import { ApiError, noAnswer, notRunningText } from '../api/client'
import { unreachedText, unwordedText } from '../lib/failure'
import { useAction } from './action'
import { ToastProvider } from './toasts'

const wrapper = ({ children }: { children: ReactNode }) => <ToastProvider>{children}</ToastProvider>

/** The toasts on the page: their words, whether they read as failures, and what they fold under Details. */
function shownToasts() {
  return Array.from(document.querySelectorAll('.toast')).map((t) => {
    const words = t.querySelector('.toast-text')!.cloneNode(true) as HTMLElement
    const details = words.querySelector('.failure-details')
    details?.remove()
    return {
      text: words.textContent,
      bad: t.classList.contains('bad'),
      ...(details ? { details: details.querySelector('code')?.textContent, summary: details.querySelector('summary')?.textContent } : {}),
    }
  })
}

afterEach(() => vi.unstubAllGlobals())

describe('an action', () => {
  const rows: { name: string; work: () => Promise<unknown>; ok: boolean; toasts: { text: string; bad: boolean; details?: string; summary?: string }[]; reloads: number }[] = [
    { name: 'that succeeds shows no toast of its own', work: async () => {}, ok: true, toasts: [], reloads: 0 },
    { name: 'that fails toasts its words once', work: () => Promise.reject(new Error('Nothing to change.')), ok: false, toasts: [{ text: 'Nothing to change.', bad: true }], reloads: 0 },
    { name: 'that fails with a thrown string toasts the string', work: () => Promise.reject('It went wrong.'), ok: false, toasts: [{ text: 'It went wrong.', bad: true }], reloads: 0 },
    {
      name: 'whose request got no answer toasts a sentence, the browser’s words under Details',
      work: () => Promise.reject(new TypeError('Failed to fetch')),
      ok: false,
      toasts: [{ text: unreachedText, bad: true, details: 'Failed to fetch', summary: 'Details' }],
      reloads: 0,
    },
    {
      name: 'whose request got no answer from a program known to be gone says it isn’t running, with nothing under Details',
      work: () => Promise.reject(new ApiError(notRunningText, noAnswer)),
      ok: false,
      toasts: [{ text: notRunningText, bad: true }],
      reloads: 0,
    },
    {
      name: 'whose request got no answer from a program known to run toasts a sentence, the browser’s words under Details',
      work: () => Promise.reject(new ApiError('Failed to fetch', noAnswer)),
      ok: false,
      toasts: [{ text: unreachedText, bad: true, details: 'Failed to fetch', summary: 'Details' }],
      reloads: 0,
    },
    {
      name: 'refused with a technical text toasts a sentence, the text under Details',
      work: () => Promise.reject(new ApiError('read chat: SQLite said: database is locked', 500)),
      ok: false,
      toasts: [{ text: unwordedText, bad: true, details: 'read chat: SQLite said: database is locked', summary: 'Details' }],
      reloads: 0,
    },
    { name: 'refused (400) toasts and does not reload', work: () => Promise.reject(new ApiError('Give the case a type.', 400)), ok: false, toasts: [{ text: 'Give the case a type.', bad: true }], reloads: 0 },
    {
      name: 'refused as stale (409) toasts once and reloads',
      work: () => Promise.reject(new ApiError('The case changed since it was shown.', 409)),
      ok: false,
      toasts: [{ text: 'The case changed since it was shown.', bad: true }],
      reloads: 1,
    },
  ]
  test.each(rows)('$name', async ({ work, ok, toasts, reloads }) => {
    const reload = vi.fn()
    const { result, unmount } = renderHook(() => useAction({ reload }), { wrapper })
    let got: boolean | undefined
    await act(async () => {
      got = await result.current.run(work)
    })
    expect(got).toBe(ok)
    expect(shownToasts()).toEqual(toasts)
    expect(reload).toHaveBeenCalledTimes(reloads)
    expect(result.current.busy).toBe(false)
    unmount()
  })
})

test('a conflict without a reload only toasts', async () => {
  const { result, unmount } = renderHook(() => useAction(), { wrapper })
  await act(async () => {
    await result.current.run(() => Promise.reject(new ApiError('Changed meanwhile.', 409)))
  })
  expect(shownToasts()).toEqual([{ text: 'Changed meanwhile.', bad: true }])
  unmount()
})

test('the running key marks the work until it ends, either way', async () => {
  const { result, unmount } = renderHook(() => useAction<string>(), { wrapper })
  let finish: (() => void) | undefined
  let done: Promise<boolean> | undefined
  act(() => {
    done = result.current.run(() => new Promise<void>((resolve) => (finish = resolve)), 'msg:7')
  })
  expect(result.current.running).toBe('msg:7')
  expect(result.current.busy).toBe(true)
  await act(async () => {
    finish!()
    await done
  })
  expect(result.current.running).toBeUndefined()

  let fail: ((e: unknown) => void) | undefined
  act(() => {
    done = result.current.run(() => new Promise<void>((_, reject) => (fail = reject)), 'chat:c1')
  })
  expect(result.current.running).toBe('chat:c1')
  await act(async () => {
    fail!(new Error('No.'))
    await done
  })
  expect(result.current.running).toBeUndefined()
  unmount()
})

test("the archive's refusal of a stale review reaches the toast and the reload", async () => {
  const sent: { url: string; body: unknown }[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      sent.push({ url, body: JSON.parse(String(init.body)) })
      return new Response(JSON.stringify({ error: 'This case changed; it shows as it is now.' }), { status: 409 })
    }),
  )
  const reload = vi.fn()
  const { result, unmount } = renderHook(() => useAction({ reload }), { wrapper })
  await act(async () => {
    await result.current.run(() => cases.review({ key: 'k1', undo: false }))
  })
  expect(sent).toEqual([{ url: '/api/cases/review', body: { key: 'k1', undo: false } }])
  expect(shownToasts()).toEqual([{ text: 'This case changed; it shows as it is now.', bad: true }])
  expect(reload).toHaveBeenCalledTimes(1)
  unmount()
})
