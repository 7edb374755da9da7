// The request client: every request is same-origin and relies on the access
// cookie that /open set, so the pages never handle the key.

export class ApiError extends Error {
  readonly status: number
  constructor(message: string, status: number) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

async function errorOf(res: Response, fallback: string): Promise<ApiError> {
  let message = fallback
  try {
    const body: unknown = JSON.parse(await res.text())
    if (body && typeof body === 'object' && 'error' in body) {
      const e = (body as { error: unknown }).error
      if (typeof e === 'string' && e !== '') message = e
    }
  } catch {
    // Not JSON (for example "Pellistan is starting"): the fallback stands.
  }
  return new ApiError(message, res.status)
}

function answerError(status: number): string {
  return `The archive answered with an error (${status}).`
}

/**
 * What a request that never reached the program says once the pages know the
 * program is gone. The pages talk to a program on this same computer, so when
 * the status poll too has gone unanswered a few times in a row, a request that
 * gets no answer at all (not an error status) means the program isn't running
 * there any more.
 */
export const notRunningText = 'Pellistan isn’t running, so that couldn’t be done. Start Pellistan again, then try once more.'

/** The status of an ApiError for a request that got no answer. */
export const noAnswer = 0

// Set by the status poller: whether its polls have found the program gone.
let programGone = false

/** Tells the requests whether the program is known to be gone (see notRunningText). */
export function setProgramGone(gone: boolean): void {
  programGone = gone
}

/**
 * fetch, with a request that got no answer turned into an ApiError of status
 * noAnswer: the program's own sentence where the program is known to be gone,
 * else the browser's words (worded for a person where they are shown); an
 * abort stays an abort.
 */
async function send(address: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(address, init)
  } catch (e) {
    if (isAbort(e) || init.signal?.aborted) throw e
    throw new ApiError(programGone ? notRunningText : e instanceof Error ? e.message : String(e), noAnswer)
  }
}

declare const answerOf: unique symbol

/**
 * The address of a GET, carrying the type of its answer so that the one
 * function that builds it names the answer once. At run time it is the
 * address itself.
 */
export type Ask<T> = string & { readonly [answerOf]?: T }

/** The address of a GET from its path and query keys (see queryString). */
export function ask<T>(path: string, query: Record<string, QueryValue> = {}): Ask<T> {
  return (path + queryString(query)) as Ask<T>
}

export async function getJSON<T>(address: Ask<T> | string, signal?: AbortSignal): Promise<T> {
  const res = await send(address, { headers: { Accept: 'application/json' }, signal, credentials: 'same-origin' })
  if (!res.ok) throw await errorOf(res, answerError(res.status))
  return (await res.json()) as T
}

async function bodyOf<T>(res: Response): Promise<T> {
  const text = await res.text()
  try {
    return JSON.parse(text) as T
  } catch {
    return {} as T
  }
}

export async function postJSON<T = Record<string, unknown>>(address: string, body: unknown): Promise<T> {
  const res = await send(address, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
    credentials: 'same-origin',
  })
  if (!res.ok) throw await errorOf(res, answerError(res.status))
  return bodyOf<T>(res)
}

export async function uploadFiles<T = Record<string, unknown>>(
  address: string,
  files: Iterable<File>,
  extra: Record<string, string> = {},
): Promise<T> {
  const form = new FormData()
  for (const f of files) form.append('files', f, f.name)
  for (const [k, v] of Object.entries(extra)) form.append(k, v)
  const res = await send(address, { method: 'POST', body: form, credentials: 'same-origin', headers: { Accept: 'application/json' } })
  if (!res.ok) throw await errorOf(res, `The upload failed (${res.status}).`)
  return bodyOf<T>(res)
}

export type QueryValue = string | number | boolean | readonly (string | number)[] | null | undefined

/** "?" and the pairs, or "" when none remain. Empty, false and missing values are left out. */
export function queryString(record: Record<string, QueryValue>): string {
  const params = new URLSearchParams()
  for (const [k, v] of Object.entries(record)) {
    if (v === undefined || v === null || v === false || v === '') continue
    if (v === true) params.append(k, '1')
    else if (Array.isArray(v)) {
      if (v.length > 0) params.append(k, v.join(','))
    } else params.append(k, String(v))
  }
  const s = params.toString()
  return s === '' ? '' : '?' + s
}

/** An address inside the pages built from a path and one id, the id encoded. */
export function pathTo(base: string, id: string | number): string {
  return `${base}/${encodeURIComponent(String(id))}`
}

/** True for an address inside these pages that the app may follow: one leading "/". */
export function isPageAddress(to: string | undefined): to is string {
  return typeof to === 'string' && to.startsWith('/') && !to.startsWith('//') && !to.startsWith('/\\')
}

export function isAbort(e: unknown): boolean {
  return e instanceof DOMException && e.name === 'AbortError'
}
