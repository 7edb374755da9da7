// The routes of the photo grid, Match photos, units and the video scanner, and
// the addresses of stored files: thumbnails, downloads and readable copies.
import { ask, getJSON, postJSON, queryString, type Ask, type QueryValue } from './client'
import type { MediaAnswer, ReviewAnswer, ScanFrame, ScanNext, ScanReport, ScanStatus, UnitAnswer, UnitsAnswer } from './types'

/** A page of the media grid. Keys: kinds, chats, people (lists) and before (a cursor). */
export const grid = (query: { kinds?: QueryValue; chats?: QueryValue; people?: QueryValue; before?: string }): Ask<MediaAnswer> => ask('/api/media', query)

/** The questions of Match photos, or with answered the answers already given. */
export const review = (answered = false): Ask<ReviewAnswer> => (answered ? '/api/review?answered=1' : '/api/review') as Ask<ReviewAnswer>

/** Answers a Match photos question (accept) or takes the answer back (undo). */
export const answerReview = (body: { media: number; text: number; accept?: boolean; undo?: boolean }) => postJSON('/api/review', body)

/** A page of units and SRs. Keys: q, kind ("barcode", "sr" or ""), chat; limit and offset. */
export const units = (query: { q: string; kind: string; chat: string; limit: number; offset?: number }): Ask<UnitsAnswer> => ask('/api/units', query)

export const unit = (value: string): Ask<UnitAnswer> => ask('/api/unit', { value })

export const scanStatus = (): Ask<ScanStatus> => ask('/api/scan/status')

/** The next video the scanner should look at; null when none waits. */
export const scanNext = (signal?: AbortSignal) => getJSON<ScanNext>('/api/scan/next', signal)

export const scanDone = (report: ScanReport) => postJSON('/api/scan/done', report)

/** Sends one frame of a video at t ms; undefined when the archive refused it. */
export async function scanFrame(sha: string, t: number, frame: Blob): Promise<ScanFrame | undefined> {
  const form = new FormData()
  form.append('frame', frame, 'frame.jpg')
  const q = new URLSearchParams({ sha, t: String(t) })
  const res = await fetch('/api/scan/frame?' + q.toString(), { method: 'POST', body: form, credentials: 'same-origin' })
  if (!res.ok) return undefined
  return (await res.json().catch(() => ({ found: [] }))) as ScanFrame
}

/** A thumbnail's address at the given size, in place of any size it carries. */
export const thumbAt = (thumb: string, size: number): string => thumb.split('?')[0] + '?s=' + size

/** A video's address that shows its first moments as a still. */
export const videoStill = (url: string): string => url + '#t=0.5'

/** A stored file's address that saves it under the given name. */
export const downloadAt = (url: string, name: string): string => url + queryString({ download: 1, name })

/** A readable copy of a set of messages (a zip with a web page, or a CSV). */
export const copyExport = (query: Record<string, QueryValue>): string => '/export' + queryString(query)
