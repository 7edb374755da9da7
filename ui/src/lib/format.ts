// Formats: English, en-GB conventions, in the computer's local time.
import type { CSSProperties } from 'react'
import type { ApiMsg } from '../api/types'

const months = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December']
const weekdays = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']

const numberFormat = new Intl.NumberFormat('en-GB')

export function formatNumber(n: number): string {
  return numberFormat.format(n)
}

const pad2 = (n: number) => String(n).padStart(2, '0')

export function formatDayLong(ms: number): string {
  const d = new Date(ms)
  return `${weekdays[d.getDay()]} ${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`
}

export function formatDate(ms: number): string {
  const d = new Date(ms)
  return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`
}

export function formatShortDate(ms: number, now: number = Date.now()): string {
  const d = new Date(ms)
  const short = `${d.getDate()} ${months[d.getMonth()]!.slice(0, 3)}`
  return d.getFullYear() === new Date(now).getFullYear() ? short : `${short} ${d.getFullYear()}`
}

export function formatMonth(ms: number): string {
  const d = new Date(ms)
  return `${months[d.getMonth()]} ${d.getFullYear()}`
}

export function formatTime(ms: number): string {
  const d = new Date(ms)
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

/** YYYY-MM-DD of the local day. */
export function isoDay(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
}

function startOfDay(ms: number): number {
  const d = new Date(ms)
  d.setHours(0, 0, 0, 0)
  return d.getTime()
}

/** Whole local days from a to b (calendar days, safe across clock changes). */
export function daysBetween(a: number, b: number): number {
  const da = new Date(startOfDay(a))
  const db = new Date(startOfDay(b))
  const ua = Date.UTC(da.getFullYear(), da.getMonth(), da.getDate())
  const ub = Date.UTC(db.getFullYear(), db.getMonth(), db.getDate())
  return Math.round((ub - ua) / 86_400_000)
}

export function relativeTime(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return ''
  const ago = now - ms
  if (ago < 50_000 && ago > -50_000) return 'just now'
  if (ago > 0 && ago < 3_600_000) return `${Math.round(ago / 60_000)} min ago`
  const days = daysBetween(ms, now)
  if (days === 0) return formatTime(ms)
  if (days === 1) return 'yesterday'
  if (days > 1 && days <= 6) return weekdays[new Date(ms).getDay()]!
  return formatShortDate(ms, now)
}

export function dateRange(from: number | null | undefined, to: number | null | undefined, now: number = Date.now()): string {
  if (!from) return ''
  if (!to || isoDay(from) === isoDay(to)) return formatDate(from)
  return `${formatShortDate(from, now)} – ${formatShortDate(to, now)}`
}

export function formatBytes(n: number): string {
  if (n >= 2 ** 30) return `${(n / 2 ** 30).toFixed(1)} GB`
  if (n >= 2 ** 20) return `${(n / 2 ** 20).toFixed(1)} MB`
  if (n >= 1024) return `${Math.round(n / 1024)} KB`
  return `${n} bytes`
}

export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds || seconds <= 0) return ''
  const s = Math.round(seconds)
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`
}

export function countOf(n: number, word: string, plural?: string): string {
  return `${formatNumber(n)} ${n === 1 ? word : (plural ?? word + 's')}`
}

export function initialsOf(name: string | null | undefined): string {
  const s = (name ?? '').trim()
  if (s === '') return '?'
  if (s.startsWith('+')) return s.replace(/\D/g, '').slice(-2)
  const words = s
    .replace(/\([^)]*\)|\[[^\]]*\]/g, ' ')
    .split(/\s+/)
    .filter((w) => w !== '')
  if (words.length === 0) return '?'
  const first = Array.from(words[0]!)[0] ?? ''
  const last = words.length > 1 ? (Array.from(words[words.length - 1]!)[0] ?? '') : ''
  return (first + last).toLocaleUpperCase('en-GB')
}

export function personColour(n: number | null | undefined): CSSProperties {
  const value = n === null || n === undefined || n < 0 ? 'var(--ink)' : `var(--p${n % 12})`
  return { '--pc': value } as CSSProperties
}

export type MediaKindWord = 'photo' | 'video' | 'voice' | 'file'

export function mediaKind(m: Pick<ApiMsg, 'kind' | 'media'>): MediaKindWord {
  const mime = m.media?.mime ?? ''
  if (m.kind === 'image' || m.kind === 'sticker' || mime.startsWith('image/')) return 'photo'
  if (m.kind === 'video' || m.kind === 'gif' || mime.startsWith('video/')) return 'video'
  if (m.kind === 'ptt' || m.kind === 'audio' || mime.startsWith('audio/') || m.media?.voice) return 'voice'
  return 'file'
}

export function downloadName(m: Pick<ApiMsg, 'kind' | 'media' | 'ts' | 'who'>): string {
  if (m.media?.name) return m.media.name
  const d = new Date(m.ts)
  const stamp = `${isoDay(m.ts)} ${pad2(d.getHours())}.${pad2(d.getMinutes())}`
  const word: Record<string, string> = { image: 'photo', sticker: 'sticker', video: 'video', gif: 'gif', ptt: 'voice', audio: 'audio' }
  return `${stamp} ${m.who.name} - ${word[m.kind] ?? 'file'}`
}

export interface TextPart {
  text: string
  hit: boolean
}

function escapeRegExp(s: string): string {
  // With the u flag only syntax characters and "/" may be escaped; "\-" would throw.
  return s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')
}

function termsPattern(terms: readonly string[]): RegExp | null {
  const list = terms
    .map((t) => t.trim())
    .filter((t) => t !== '')
    .sort((a, b) => b.length - a.length)
  if (list.length === 0) return null
  return new RegExp(list.map(escapeRegExp).join('|'), 'giu')
}

export function highlightParts(text: string, terms: readonly string[]): TextPart[] {
  const re = termsPattern(terms)
  if (!re || text === '') return text === '' ? [] : [{ text, hit: false }]
  const parts: TextPart[] = []
  let at = 0
  for (const m of text.matchAll(re)) {
    if (m[0] === '') continue
    const i = m.index
    if (i > at) parts.push({ text: text.slice(at, i), hit: false })
    parts.push({ text: m[0], hit: true })
    at = i + m[0].length
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false })
  return parts
}

export function snippetAround(text: string, terms: readonly string[], size = 260, before = 80): string {
  if (text.length <= size) return text
  const re = termsPattern(terms)
  const hit = re ? text.search(re) : -1
  if (hit < 0) return text.slice(0, size) + '…'
  const start = Math.max(0, hit - before)
  const end = start + size
  return (start > 0 ? '…' : '') + text.slice(start, end) + (end < text.length ? '…' : '')
}

export function previewKindWord(kind: string): string {
  const words: Record<string, string> = {
    image: 'photo',
    sticker: 'sticker',
    video: 'video',
    gif: 'GIF',
    ptt: 'voice message',
    audio: 'audio clip',
    document: 'file',
  }
  return words[kind] ?? 'file'
}

export function messageTime(m: Pick<ApiMsg, 'ts' | 'approx'>): string {
  if (m.approx === 'none') return 'time unknown'
  if (m.approx === 'min') return 'around ' + formatTime(m.ts)
  return formatTime(m.ts)
}

export function joinWithAnd(words: readonly string[]): string {
  if (words.length === 0) return ''
  if (words.length === 1) return words[0]!
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`
}

/** A time in use, from a number of days (a sale to a complaint, one complaint to the next). */
export function timeInUse(days: number): string {
  if (days < 0) return 'not known'
  if (days === 0) return 'same day'
  if (days < 45) return countOf(days, 'day')
  if (days < 700) return countOf(Math.round(days / 30.44), 'month')
  return (days / 365.25).toFixed(1) + ' years'
}
