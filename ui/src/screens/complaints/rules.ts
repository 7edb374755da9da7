// The Complaints screen's rules: the address, its query, and the words and
// figures of the tabs. Everything here is pure so the tables in rules.test.ts
// can hold it to the texts the user reads.
import type { Bucket, CasesAnswer, CheckCount } from '../../api/types'
import { countOf, formatNumber, timeInUse } from '../../lib/format'

export { timeInUse }

/** The filter keys, in the order they are sent. `once` and `by` are view options, not choices. */
export const filterKeys = [
  'q', 'model', 'type', 'chat', 'csm', 'status', 'from', 'to', 'once', 'by', 'month', 'sold',
  'bucket', 'reported', 'finding', 'check', 'expert', 'repeat', 'ver', 'letters',
] as const

const viewOptions = new Set(['once', 'by'])

export type Tab = '' | 'cases' | 'repeats' | 'checks' | 'types' | 'reading'
const tabNames: readonly Tab[] = ['cases', 'repeats', 'checks', 'types', 'reading']

export function tabOf(params: URLSearchParams): Tab {
  const t = params.get('tab') ?? ''
  return (tabNames as readonly string[]).includes(t) ? (t as Tab) : ''
}

/** The list's query: every filter key that is set, in order, then page and sort. Never the tab. */
export function casesQuery(params: URLSearchParams): string {
  const out = new URLSearchParams()
  for (const k of [...filterKeys, 'page', 'sort']) {
    for (const v of params.getAll(k)) if (v !== '') out.append(k, v)
  }
  const s = out.toString()
  return s === '' ? '' : '?' + s
}

/**
 * The one navigation routine: each given key is set when non-empty, else
 * removed; `page` goes unless the change sets it; a given tab is set ('' for
 * the Overview removes it). Returns the new search part.
 */
export function changeAddress(params: URLSearchParams, change: Record<string, string | undefined>, tab?: Tab): string {
  const next = new URLSearchParams(params)
  for (const [k, v] of Object.entries(change)) {
    if (v === undefined || v === '') next.delete(k)
    else next.set(k, v)
  }
  if (!('page' in change)) next.delete('page')
  if (tab !== undefined) {
    if (tab === '') next.delete('tab')
    else next.set('tab', tab)
  }
  const s = next.toString()
  return s === '' ? '' : '?' + s
}

/** A tab switch: only `tab` changes; `page` stays. */
export function tabAddress(params: URLSearchParams, tab: Tab): string {
  const next = new URLSearchParams(params)
  if (tab === '') next.delete('tab')
  else next.set('tab', tab)
  const s = next.toString()
  return s === '' ? '' : '?' + s
}

/** "Clear choices": only `tab`, `once` and `by` stay. */
export function clearedAddress(params: URLSearchParams): string {
  const next = new URLSearchParams()
  for (const k of ['tab', 'once', 'by']) {
    const v = params.get(k)
    if (v) next.set(k, v)
  }
  const s = next.toString()
  return s === '' ? '' : '?' + s
}

/** How many choices are set, leaving out the view options. */
export function chosenCount(params: URLSearchParams): number {
  return filterKeys.filter((k) => !viewOptions.has(k) && (params.get(k) ?? '') !== '').length
}

// ---- Shared formats -------------------------------------------------------

const monthNames = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December']


export function share(x: number): string {
  if (x >= 0.995) return '100%'
  if (x > 0 && x < 0.005) return '<1%'
  return Math.round(x * 100) + '%'
}

/** "Mar 2024", or "March 2024" when long, from "2024-03". */
export function monthLabel(ym: string, long = false): string {
  const m = /^(\d{4})-(\d{2})$/.exec(ym)
  const name = m ? monthNames[Number(m[2]) - 1] : undefined
  if (!m || !name) return ym
  return `${long ? name : name.slice(0, 3)} ${m[1]}`
}

/** "5 Mar 2024", from milliseconds. */
export function dayLabel(ms: number): string {
  const d = new Date(ms)
  return `${d.getDate()} ${monthNames[d.getMonth()]!.slice(0, 3)} ${d.getFullYear()}`
}

/** Local midnight of a "2024-03-05" date. */
export function isoDateMs(iso: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso)
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() : NaN
}

/** The "YYYY-MM" of the present local month. */
export function currentMonth(now: number = Date.now()): string {
  const d = new Date(now)
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`
}

// ---- The frame ------------------------------------------------------------

/** The line under the title, without its group names (they carry a tooltip of their own). */
export function headerCount(answer: Pick<CasesAnswer, 'all' | 'selected'>, anyChoice: boolean): string {
  return anyChoice ? `${countOf(answer.selected, 'case')} of ${formatNumber(answer.all)}` : countOf(answer.all, 'case')
}

export function unreadBanner(n: number): string {
  const head = n === 1 ? '1 post looks like a complaint but couldn’t be read.' : `${countOf(n, 'post')} look like complaints but couldn’t be read.`
  return head + (n === 1 ? ' It’s' : ' They’re') + ' not in any figure yet. Review ' + (n === 1 ? 'it' : 'them') + ' under Checks.'
}

/** The Checks tab's badge: checks other than "untyped" that catch a case, plus one each for unread posts and lost decisions. */
export function checksCount(answer: Pick<CasesAnswer, 'checks' | 'unread' | 'orphans'>): number {
  return answer.checks.filter((c) => c.key !== 'untyped' && c.n > 0).length + (answer.unread > 0 ? 1 : 0) + (answer.orphans > 0 ? 1 : 0)
}

/** A check's text for exactly one case. */
export function singularCheck(text: string): string {
  let t = text
  const leading: [string, string][] = [
    ['have ', 'has '],
    ['describe ', 'describes '],
    ['don’t ', 'doesn’t '],
    ["don't ", "doesn't "],
    ['were ', 'was '],
  ]
  for (const [from, to] of leading) {
    if (t.startsWith(from)) {
      t = to + t.slice(from.length)
      break
    }
  }
  // The check texts are written with a straight apostrophe; both forms are made singular.
  return t
    .replace(/ them\b/g, ' it')
    .replaceAll(' their ', ' its ')
    .replace(/ they([’'])re /g, ' it$1s ')
    .replace(/ They([’'])re /g, ' It$1s ')
}

/** A check named short, for its chip: its text up to the first ".", "," or "(". */
export function checkName(key: string, checks: readonly CheckCount[]): string {
  const c = checks.find((x) => x.key === key)
  if (!c) return key
  const cut = c.text.search(/[.,(]/)
  return (cut < 0 ? c.text : c.text.slice(0, cut)).trim()
}

export function expertLabel(id: string, expertTS: Record<string, string[]>, expertNames: Record<string, string>): string {
  const first = expertTS[id]?.[0] ?? expertNames[id]
  return first ? `Expert ${id} (TS ${first})` : `Expert ${id}`
}

/** "TS: a, b +2", or nothing without posters. */
export function expertPosters(names: readonly string[] | undefined): string {
  if (!names || names.length === 0) return ''
  const more = names.length - 2
  return 'TS: ' + names.slice(0, 2).join(', ') + (more > 0 ? ` +${more}` : '')
}

export function bucketLabel(value: string, buckets: readonly Bucket[]): string {
  const i = Number(value)
  const b = Number.isInteger(i) && i >= 0 ? buckets[i] : undefined
  return b ? b.label.toLowerCase() : 'not known'
}

export interface Chip {
  key: string
  label: string
}

/** One chip per choice that has no select of its own, in a fixed order. */
export function activeChips(params: URLSearchParams, answer: Pick<CasesAnswer, 'buckets' | 'checks' | 'expertTS' | 'expertNames'> | undefined): Chip[] {
  const get = (k: string) => params.get(k) ?? ''
  const chips: Chip[] = []
  const add = (key: string, label: (v: string) => string) => {
    const v = get(key)
    if (v !== '') chips.push({ key, label: label(v) })
  }
  add('month', (v) => 'Reported in ' + monthLabel(v, true))
  add('sold', (v) => 'Sold in ' + monthLabel(v, true))
  add('bucket', (v) => 'In use: ' + bucketLabel(v, answer?.buckets ?? []))
  add('reported', (v) => 'Reported: ' + v)
  add('finding', (v) => 'Found: ' + v)
  add('ver', (v) => 'Version ' + v)
  add('letters', (v) => 'Letter code ' + v)
  add('check', (v) => 'Check: ' + checkName(v, answer?.checks ?? []))
  add('expert', (v) => expertLabel(v, answer?.expertTS ?? {}, answer?.expertNames ?? {}))
  add('repeat', () => 'Units with more than one complaint')
  return chips
}

/** "Count each batch once" with the batches of the selection, when there are any. */
export function onceLabel(bursts: { groups: number; cases: number } | undefined): string {
  const base = 'Count each batch once'
  if (!bursts || bursts.groups <= 0) return base
  return `${base} (${countOf(bursts.groups, 'batch', 'batches')} of ${countOf(bursts.cases, 'case')} posted in quick succession)`
}

export function onceTip(rules: { burstMinutes: number; burstMinimum: number } | undefined): string {
  const r = rules ?? { burstMinutes: 60, burstMinimum: 3 }
  return `One person posting ${r.burstMinimum} or more cases, each within ${r.burstMinutes} minutes of the last, is usually a backlog being posted, not that many separate events. With this on, the same failure on the same model counts once per batch.`
}

/** The Cases tab's count line. */
export function casesLine(answer: Pick<CasesAnswer, 'selected' | 'counted' | 'page' | 'pages'>): string {
  let s = countOf(answer.selected, 'case')
  if (answer.counted < answer.selected) s += `; ${formatNumber(answer.counted)} counted, as the same failure on the same model counts once per batch`
  if (answer.pages > 1) s += `, page ${answer.page} of ${answer.pages}`
  return s
}

/** The time between two complaints about one fridge. */
export function gapLine(previous: number, reported: number): string {
  return timeInUse(Math.round((reported - previous) / 86_400_000)) + ' later'
}

// ---- The overview's figures ----------------------------------------------

/** A shaded cell: the strength of its shade and whether it takes light text. */
export function shade(c: number, max: number): { a: number; dark: boolean } {
  const m = Math.max(1, max)
  const v = Math.min(c, m)
  return { a: 0.08 + (0.82 * v) / m, dark: v > 0.55 * m }
}

export interface Cut {
  shown: number
  total: number
  what: string
  /** Counts of what is left out; the sentence names their cases when they add up to more than 0. */
  rest?: readonly number[]
  how?: string
}

/** "Showing the 8 biggest of 12 failure types; …." or nothing when all are shown. */
export function cutNote({ shown, total, what, rest, how }: Cut): string {
  if (total <= shown) return ''
  let s = `Showing the ${shown} biggest of ${total} ${what}`
  const sum = rest ? rest.reduce((a, b) => a + b, 0) : 0
  if (rest && sum > 0) s += `; the other ${total - shown} have ${countOf(sum, 'case')}`
  if (how) s += '; ' + how
  return s + '.'
}

export const noCause = "Details don't name a cause"

export function isNoCause(name: string): boolean {
  return name === noCause || name === 'Details don’t name a cause'
}

/**
 * The columns of the reported/found table: the findings of the given rows,
 * by their sum over those rows from highest (equal sums by name), the
 * finding that names no cause after every other; at most 9.
 */
export function findingColumns(rows: readonly Record<string, number>[]): { columns: string[]; distinct: number } {
  const sums = new Map<string, number>()
  for (const r of rows) for (const [f, n] of Object.entries(r)) sums.set(f, (sums.get(f) ?? 0) + n)
  const order = [...sums.entries()]
    .sort((a, b) => {
      const na = isNoCause(a[0]) ? 1 : 0
      const nb = isNoCause(b[0]) ? 1 : 0
      if (na !== nb) return na - nb
      if (a[1] !== b[1]) return b[1] - a[1]
      return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0
    })
    .map(([f]) => f)
  return { columns: order.slice(0, 9), distinct: order.length }
}

/** "usually under 1", "usually 3". */
export function usualText(usual: number): string {
  return 'usually ' + (usual < 1 ? 'under 1' : String(Math.round(usual)))
}

/** Heights of a rising item's bars, in per cent, never below 4. */
export function seriesHeights(series: readonly number[]): number[] {
  const max = Math.max(1, ...series)
  return series.map((v) => Math.max(4, (v / max) * 100))
}

/** The "What fails most" note. */
export function failsNote(answer: Pick<CasesAnswer, 'counted' | 'selected' | 'by'>): string {
  let s = countOf(answer.counted, 'case')
  if (answer.by === 'found') s += ', each by what the details say was found'
  s += '.'
  if (answer.counted < answer.selected) s += ` Each failure type on each model counts once per batch here (${formatNumber(answer.selected - answer.counted)} fewer).`
  return s + ' The running share shows how few failure types make up most complaints.'
}

/** The number of cases without a readable sales date: the value just after the labelled buckets. */
export function noSaleDate(answer: Pick<CasesAnswer, 'service' | 'buckets'>): number {
  const at = answer.buckets.length
  return answer.service.reduce((sum, s) => sum + (s.buckets[at] ?? 0), 0)
}

// ---- The editors -----------------------------------------------------------

/** An edited text as a list: split at line breaks and commas, trimmed, empty pieces dropped. */
export function splitList(text: string): string[] {
  return text
    .split(/[\n\r,]/)
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

/** Rows of a word box: as tall as its lines, within its limits. */
export function boxRows(text: string, min: number, max: number, extra = 0): number {
  const lines = text === '' ? 0 : text.split('\n').length
  return Math.min(max, Math.max(min, lines + extra))
}
