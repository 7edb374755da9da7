// The routes of the complaint pages: the case list and one case, the decisions
// and reviews, the unread posts, the fridges found again, the failure types,
// the test and other posts, and the list's spreadsheet.
import { ask, postJSON, queryString, type Ask, type QueryValue } from './client'
import type { CaseAnswer, CasesAnswer, CaseSummary, FailureTypesAnswer, MediaAction, PostsAnswer, RepeatCases, RepeatsPage, ReviewBody, UnreadAnswer } from './types'

/** The case list under the screen's own query ("?…" or ""). */
export const list = (query: string): Ask<CasesAnswer> => ('/api/cases' + query) as Ask<CasesAnswer>

/** The list's spreadsheet under the same query. */
export const listExport = (query: string): string => '/export/cases' + (query === '' ? '?' : query)

export const summary = (): Ask<CaseSummary> => ask('/api/cases/summary')

export const details = (key: string): Ask<CaseAnswer> => ask('/api/case', { key })

/** Saves the user's decision on a case: a type chosen by hand, the QA status, a note. */
export const saveDecision = (key: string, d: { type: string; status: string; note: string }) => postJSON('/api/case', { key, ...d })

/** Moves a media message onto or off a case, or back to where the rules put it. */
export const moveMedia = (key: string, message: number, action: MediaAction) => postJSON('/api/case/media', { key, message, action })

export const review = (body: ReviewBody) => postJSON('/api/cases/review', body)

export const unread = (): Ask<UnreadAnswer> => ask('/api/cases/unread')

/** One page of the fridges found again under the list's query ("?…" or ""). */
export function repeats(query: string, page: number): Ask<RepeatsPage> {
  const q = new URLSearchParams(query)
  q.delete('page')
  q.delete('sort')
  q.set('page', String(page))
  return ('/api/cases/repeats?' + q.toString()) as Ask<RepeatsPage>
}

/** The rows of one fridge's cases. */
export const repeat = (barcode: string): Ask<RepeatCases> => ('/api/cases/repeat?barcode=' + encodeURIComponent(barcode)) as Ask<RepeatCases>

export const failureTypes = (): Ask<FailureTypesAnswer> => ask('/api/failure-types')

/** Saves the failure types or the form's reading rules; every post is read again. */
export const saveFailureTypes = (body: object) => postJSON('/api/failure-types', body)

/** The test or other posts; before is the cursor of the next older page. */
export const posts = (query: Record<string, QueryValue>, before?: string): Ask<PostsAnswer> => ask('/api/posts', { ...query, before })

/** The same posts as a spreadsheet. */
export const postsExport = (query: Record<string, QueryValue>): string => '/api/posts' + queryString({ ...query, format: 'csv' })
