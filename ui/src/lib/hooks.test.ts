import { afterEach, expect, test, vi } from 'vitest'
import { act, renderHook, waitFor } from '@testing-library/react'
import { useChangeCount, useFetch } from './hooks'

interface Pending {
  url: string
  signal: AbortSignal
  answer: (status: number, body: unknown) => void
}

function controlledFetch() {
  const calls: Pending[] = []
  const fn = vi.fn((url: string, init: RequestInit) => {
    return new Promise<Response>((resolve, reject) => {
      const signal = init.signal!
      signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      calls.push({ url, signal, answer: (status, body) => resolve(new Response(JSON.stringify(body), { status })) })
    })
  })
  vi.stubGlobal('fetch', fn)
  return calls
}

afterEach(() => vi.unstubAllGlobals())

test('idle without an address', () => {
  const calls = controlledFetch()
  const { result } = renderHook(() => useFetch<number>(null))
  expect(result.current.loading).toBe(false)
  expect(result.current.data).toBeUndefined()
  expect(calls).toHaveLength(0)
})

test('a new address aborts the one in flight; the last good answer stays while the next loads', async () => {
  const calls = controlledFetch()
  const { result, rerender } = renderHook(({ a }) => useFetch<{ n: number }>(a), { initialProps: { a: '/api/x?n=1' } })
  await act(async () => calls[0]!.answer(200, { n: 1 }))
  expect(result.current.data).toEqual({ n: 1 })
  rerender({ a: '/api/x?n=2' })
  rerender({ a: '/api/x?n=3' })
  expect(calls.map((c) => c.url)).toEqual(['/api/x?n=1', '/api/x?n=2', '/api/x?n=3'])
  expect(calls[1]!.signal.aborted).toBe(true)
  expect(calls[2]!.signal.aborted).toBe(false)
  expect(result.current.loading).toBe(true)
  expect(result.current.data).toEqual({ n: 1 })
  expect(result.current.error).toBeUndefined() // the aborted one is never shown
  await act(async () => calls[2]!.answer(200, { n: 3 }))
  expect(result.current.data).toEqual({ n: 3 })
  expect(result.current.loading).toBe(false)
})

test('a failure keeps the data and shows the sentence; a reload that succeeds clears it', async () => {
  const calls = controlledFetch()
  const { result } = renderHook(() => useFetch<{ n: number }>('/api/x'))
  await act(async () => calls[0]!.answer(200, { n: 1 }))
  act(() => result.current.reload())
  await act(async () => calls[1]!.answer(404, { error: 'There’s no such chat in the archive.' }))
  expect(result.current.error).toBe('There’s no such chat in the archive.')
  expect(result.current.data).toEqual({ n: 1 })
  act(() => result.current.reload())
  await act(async () => calls[2]!.answer(200, { n: 2 }))
  await waitFor(() => expect(result.current.error).toBeUndefined())
  expect(result.current.data).toEqual({ n: 2 })
})

test('a change of an extra key fetches again', async () => {
  const calls = controlledFetch()
  const { rerender } = renderHook(({ k }) => useFetch<number>('/api/home', k), { initialProps: { k: 100 } })
  rerender({ k: 100 })
  expect(calls).toHaveLength(1)
  rerender({ k: 200 })
  expect(calls).toHaveLength(2)
  expect(calls[0]!.signal.aborted).toBe(true)
})

test('a value counts its changes from its first known value on', () => {
  const rows: { values: (number | undefined)[]; count: number }[] = [
    { values: [undefined], count: 0 },
    { values: [undefined, 5], count: 0 },
    { values: [undefined, 5, 5], count: 0 },
    { values: [undefined, 5, 6], count: 1 },
    { values: [5, 6, 6, 7], count: 2 },
    { values: [undefined, 0, 4], count: 1 },
  ]
  for (const row of rows) {
    const { result, rerender } = renderHook(({ v }) => useChangeCount(v), { initialProps: { v: row.values[0] } })
    for (const v of row.values.slice(1)) rerender({ v })
    expect(result.current, JSON.stringify(row.values)).toBe(row.count)
  }
})
