import { afterEach, describe, expect, test, vi } from 'vitest'
import { ApiError, getJSON, isPageAddress, notRunningText, postJSON, queryString, setProgramGone, uploadFiles } from './client'

function answer(status: number, body: string, type = 'application/json') {
  return vi.fn(async () => new Response(body, { status, headers: { 'Content-Type': type } }))
}

afterEach(() => vi.unstubAllGlobals())

describe('queryString', () => {
  test.each([
    ['nothing set', { q: '', kinds: [] }, ''],
    ['empty, true and a page', { q: '', kinds: [], all: true, page: 2 }, '?all=1&page=2'],
    ['false and missing left out', { a: false, b: undefined, c: null, d: 'x' }, '?d=x'],
    ['a list joined by commas', { kinds: ['photo', 'video'] }, '?kinds=photo%2Cvideo'],
    ['zero is a value', { offset: 0 }, '?offset=0'],
    ['words encoded', { q: 'a&b c' }, '?q=a%26b+c'],
  ])('%s', (_label, record, want) => {
    expect(queryString(record)).toBe(want)
  })
})

describe('failures become the archive’s sentence', () => {
  test.each([
    ['503 while starting, plain text', answer(503, 'Pellistan is starting', 'text/plain'), 'The archive answered with an error (503).', 503],
    ['404 with the server’s sentence', answer(404, '{"error":"There\'s no such chat in the archive."}'), "There's no such chat in the archive.", 404],
    ['500 with an empty error', answer(500, '{"error":""}'), 'The archive answered with an error (500).', 500],
  ])('getJSON: %s', async (_label, fetchMock, message, status) => {
    vi.stubGlobal('fetch', fetchMock)
    const e = await getJSON('/api/x').catch((x: unknown) => x)
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).message).toBe(message)
    expect((e as ApiError).status).toBe(status)
  })

  test('postJSON sends JSON and reads a non-JSON success as an empty record', async () => {
    const f = answer(200, 'ok', 'text/plain')
    vi.stubGlobal('fetch', f)
    expect(await postJSON('/api/chat/pin', { id: 'c1', on: true })).toEqual({})
    const init = (f.mock.calls[0] as unknown as [string, RequestInit])[1]
    expect(init.method).toBe('POST')
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json')
    expect(init.body).toBe('{"id":"c1","on":true}')
  })

  test('postJSON failure carries the sentence', async () => {
    vi.stubGlobal('fetch', answer(400, '{"error":"Nothing to change."}'))
    await expect(postJSON('/api/chat/keep', {})).rejects.toThrow('Nothing to change.')
  })

  test('uploadFiles sends one part per file named "files" plus the fields, and words its own failure', async () => {
    const f = answer(413, 'too big', 'text/plain')
    vi.stubGlobal('fetch', f)
    const files = [new File(['a'], 'one.zip'), new File(['b'], 'two.txt')]
    await expect(uploadFiles('/api/imports/export', files, { password: 'x' })).rejects.toThrow('The upload failed (413).')
    const body = (f.mock.calls[0] as unknown as [string, RequestInit])[1].body as FormData
    expect(body.getAll('files').map((x) => (x as File).name)).toEqual(['one.zip', 'two.txt'])
    expect(body.get('password')).toBe('x')
  })
})

test.each([
  ['/chats/1', true],
  ['/settings#storage', true],
  ['//evil.example/x', false],
  ['/\\evil', false],
  ['https://evil.example/', false],
  ['javascript:alert(1)', false],
  ['', false],
  [undefined, false],
])('isPageAddress(%j)', (to, want) => {
  expect(isPageAddress(to)).toBe(want)
})

describe('a request that gets no answer', () => {
  const refused = () => vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))
  const calls: [string, () => Promise<unknown>][] = [
    ['getJSON', () => getJSON('/api/status')],
    ['postJSON', () => postJSON('/api/chat/pin', { id: 'c1', on: true })],
    ['uploadFiles', () => uploadFiles('/api/imports/export', [new File(['x'], 'a.txt')])],
  ]
  afterEach(() => setProgramGone(false))

  test.each(calls)('%s says Pellistan isn’t running, not the browser’s words, once the program is known to be gone', async (_label, call) => {
    setProgramGone(true)
    vi.stubGlobal('fetch', refused())
    const e = await call().catch((x: unknown) => x)
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).message).toBe(notRunningText)
    expect((e as ApiError).status).toBe(0)
  })

  test.each(calls)('%s keeps the browser’s words, as no answer, while the program is known to run', async (_label, call) => {
    vi.stubGlobal('fetch', refused())
    const e = await call().catch((x: unknown) => x)
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).message).toBe('Failed to fetch')
    expect((e as ApiError).status).toBe(0)
  })

  test('an aborted request stays an abort', async () => {
    const ctl = new AbortController()
    vi.stubGlobal('fetch', vi.fn(async () => {
      ctl.abort()
      throw new DOMException('The user aborted a request.', 'AbortError')
    }))
    const e = await getJSON('/api/status', ctl.signal).catch((x: unknown) => x)
    expect(e).toBeInstanceOf(DOMException)
    expect((e as DOMException).name).toBe('AbortError')
  })
})
