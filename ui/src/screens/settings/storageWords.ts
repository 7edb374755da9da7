// The sentences of the backup and storage sections.
import type { BackupState, StorageAnswer } from '../../api/types'
import { countOf, formatBytes, relativeTime } from '../../lib/format'

export const storageCategories = [
  { key: 'photos', label: 'Photos, videos and files', colour: 'var(--p1)' },
  { key: 'messages', label: 'Messages and search', colour: 'var(--p3)' },
  { key: 'previews', label: 'Previews (made again when needed)', colour: 'var(--p5)' },
  { key: 'link', label: 'The WhatsApp link', colour: 'var(--p7)' },
  { key: 'logs', label: 'Logs', colour: 'var(--p9)' },
  { key: 'other', label: 'Other', colour: 'var(--ink-3)' },
] as const

/** The share of free space on the drive, in whole percent; 0 when the drive gives no total. */
export function freeShare(free: number, total: number): number {
  return total > 0 ? Math.round((free / total) * 100) : 0
}

export function driveLine(s: Pick<StorageAnswer, 'usage' | 'disk' | 'pauseBelow'>): string {
  const head = `Pellistan uses ${formatBytes(s.usage.total)}. ${formatBytes(s.disk.free)} free on this drive (${freeShare(s.disk.free, s.disk.total)}%).`
  const pause = formatBytes(s.pauseBelow)
  if (s.disk.tone === 'bad')
    return `${head} The drive is nearly full. Below ${pause} free, saving pauses so nothing is lost (WhatsApp keeps new messages until there’s room).`
  if (s.disk.tone === 'wait') return `${head} The drive is getting full. Free some space before it runs out.`
  return `${head} Saving pauses by itself if the drive ever drops below ${pause} free, so nothing is lost.`
}

/** The categories above 0, each with its share of the total (the total taken as at least 1). */
export function usageBar(u: StorageAnswer['usage']) {
  const total = Math.max(1, u.total)
  return storageCategories.filter((c) => u[c.key] > 0).map((c) => ({ ...c, bytes: u[c.key], share: (u[c.key] / total) * 100 }))
}

export function holdLine(s: Pick<StorageAnswer, 'holdDays' | 'held'>): string {
  let text = 'They’re downloaded anyway (WhatsApp keeps files only a few weeks), so tracking a chat later loses nothing. '
  text +=
    s.holdDays === 0 ? 'They’re kept for good.' : `Each is let go ${s.holdDays} days after it was sent, unless you track the chat by then.`
  if (s.held.files > 0) text += ` Held now: ${countOf(s.held.files, 'file')}, ${formatBytes(s.held.bytes)}.`
  return text + ' Nothing else is ever removed.'
}

export function holdChoiceLabel(days: number): string {
  return days === 0 ? 'Keep them for good' : `Keep ${days} days`
}

export function backupHead(b: Pick<BackupState, 'last' | 'files'>, now = Date.now()): string {
  if (!b.last) return 'Not backed up yet.'
  let s = `Last backed up ${relativeTime(b.last, now)}`
  if (b.files !== undefined && b.files !== null) s += `, with ${countOf(b.files, 'photo or file', 'photos and files')}`
  return s + '.'
}

/** What "Back up now" sends: the stored daily choice, or on for a first backup. */
export function backupRequest(b: Pick<BackupState, 'dir' | 'auto'>, field: string) {
  return { action: 'backup', dir: field, auto: (b.dir ?? '') === '' ? true : b.auto }
}
