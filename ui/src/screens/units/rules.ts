// The units list's rules: the scan line, a row's line and appending pages.
import type { ScanStatus, UnitRow } from '../../api/types'
import { countOf, dateRange, formatDate } from '../../lib/format'

export function scanLine(s: Pick<ScanStatus, 'files' | 'photosLeft' | 'videosLeft'>): string {
  let line = 'Barcodes are also read from inside photos and videos of the chats you track'
  if (s.files > 0) line += ': found in ' + countOf(s.files, 'file') + ' so far'
  line += '.'
  const left = [s.photosLeft > 0 ? countOf(s.photosLeft, 'photo') : '', s.videosLeft > 0 ? countOf(s.videosLeft, 'video') : ''].filter((w) => w !== '')
  if (left.length > 0) {
    line += ' Still to look at: ' + left.join(' and ')
    if (s.videosLeft > 0) line += ' (videos are looked at while this window is open)'
    line += '.'
  }
  return line
}

export function unitLine(u: Pick<UnitRow, 'kind' | 'n' | 'media' | 'chats' | 'first' | 'last'>, now?: number): string {
  let line = (u.kind === 'sr' ? 'SR number' : 'Unit') + ' · ' + countOf(u.n, 'mention')
  if (u.media > 0) line += ', ' + countOf(u.media, 'photo or file', 'photos and files')
  if (u.chats > 1) line += ` in ${u.chats} chats`
  return line + ' · ' + dateRange(u.first, u.last, now)
}

/**
 * The list after a further page. Pages are taken by offset over a list ordered
 * by the newest mention, so a mention saved between two pages shifts the rows:
 * a unit already shown is not added again.
 */
export function appendUnits(shown: readonly UnitRow[], page: readonly UnitRow[]): UnitRow[] {
  const seen = new Set(shown.map((u) => u.value))
  return [...shown, ...page.filter((u) => !seen.has(u.value))]
}

export function unitLede(u: { mentions: number; media: number; first?: number; last?: number }): string {
  let line = 'Mentioned ' + countOf(u.mentions, 'time')
  if (u.media > 0) line += ', with ' + countOf(u.media, 'photo or file', 'photos and files')
  if (u.first && u.last) line += `, from ${formatDate(u.first)} to ${formatDate(u.last)}`
  return line + '.'
}

export function unitClosing(entries: number, kind: string): string {
  return `${countOf(entries, 'entry', 'entries')}. Photos are included when they were sent together with, or answered by, a message naming this ${kind === 'sr' ? 'SR' : 'unit'}.`
}
