// The complaint cases as the server writes them: the case records, the case
// list and its counts, the home summary and the failure types with the reading
// rules. Keys are the JSON's own; a key marked optional is left out when empty.

/** What a barcode says about the unit. */
export interface Unit {
  model: string
  version: string
  letters: string
  serial: string
}

/** One evidence message of a case. */
export interface Link {
  id: number
  how: string
}

/** Another key that came into a case. */
export interface Join {
  pair: string
  auto?: boolean
  clash?: boolean
  when?: number
}

/** One complaint: one refrigerator, put together from its form posts. */
export interface Case {
  key: string
  posts: number[]
  chat: string
  sender: string
  reported: number
  unit: Unit
  unitOk: boolean
  type: string
  typeWords?: string[]
  typeByHand: boolean
  finding?: string
  findWords?: string[]
  note?: string
  status?: string
  burst?: number
  burstSize?: number
  onUnit: number
  days: number
  photos: number
  videos: number
  files: number
  unsaved: number
  conflicts?: string[]
  doubts?: number
  notes?: string[]
  alsoTypes?: string[]
  maybeSame?: string[]
  srs?: string[]
  model?: string
  center?: string
  joined?: Join[]
  different?: string[]
  checked?: boolean
}

/** A stored decision whose case is gone. */
export interface Orphan {
  key: string
  type?: string
  status?: string
  note?: string
  photo?: number
}

/** A post that looks like a complaint form but was not (wholly) read. */
export interface Unread {
  id: number
  found: string[]
  cases?: string[]
  part?: boolean
}

/** The QA statuses a case can carry, in the order the pages show them. */
export const Statuses = [
  { Key: 'unit-asked', Label: 'Unit asked for' },
  { Key: 'unit-in-qa', Label: 'Unit in QA' },
  { Key: 'with-ri', Label: 'With R&I' },
  { Key: 'closed', Label: 'Closed' },
] as const

export type StatusKey = (typeof Statuses)[number]['Key']

/** The label of a QA status key; the key itself when it is not one of ours. */
export function statusLabel(key: string): string {
  return Statuses.find((s) => s.Key === key)?.Label ?? key
}

/** The name of cases that no failure type fits; never a stored type. */
export const unsortedType = 'Not sorted yet'

/** A case as the pages show it. The keys after `notCounted` come only with details. */
export interface CaseRow {
  key: string
  sr: string
  barcode: string
  model: string
  version?: string
  letters?: string
  problem: string
  type: string
  typeByHand: boolean
  typeWords?: string[]
  finding?: string
  findWords?: string[]
  center: string
  expert: string
  chat: string
  chatName: string
  who: string
  reported: number
  sold: number
  soldText: string
  days: number
  warranty: string
  photos: number
  videos: number
  files: number
  unsaved: number
  burst: number
  burstSize: number
  onUnit: number
  posts: number
  note?: string
  status?: string
  conflicts?: string[]
  doubts?: number
  notCounted?: boolean
  details?: string
  fdd?: string
  corporate?: string
  srText?: string
  barcodeText?: string
  warrantyText?: string
  extra?: string[]
  modelLine?: string
  leftover?: string
  notes?: string[]
  alsoTypes?: string[]
  srs?: string[]
  maybeSame?: unknown[]
  joined?: unknown[]
  different?: unknown[]
  checked?: boolean
}

/** One entry of a ranking. */
export interface CountRow {
  name: string
  n: number
  share: number
  cum: number
}

export interface VersionRow {
  model: string
  version: string
  n: number
  ofModel: number
  top: string
  topN: number
}

/** One fridge with more than one complaint: its cases by key, oldest first. */
export interface Repeat {
  barcode: string
  model: string
  n: number
  keys: string[]
  last: number
}

/** GET /api/cases/repeats: one page of the fridges the filter finds again. */
export interface RepeatsPage {
  repeats: Repeat[]
  repeatCount: number
  page: number
  pages: number
}

/** GET /api/cases/repeat?barcode=: the rows of one fridge's cases, oldest first. */
export interface RepeatCases {
  barcode: string
  model: string
  cases: CaseRow[]
  last: number
}

/** The address of one page of the fridges found again under the list's query ("?…" or ""). */
export function repeatsAddress(query: string, page: number): string {
  const q = new URLSearchParams(query)
  q.delete('page')
  q.delete('sort')
  q.set('page', String(page))
  return '/api/cases/repeats?' + q.toString()
}

/** The address of the rows of one fridge's cases. */
export function repeatAddress(barcode: string): string {
  return '/api/cases/repeat?barcode=' + encodeURIComponent(barcode)
}

/** A chat that holds complaint forms. */
export interface Src {
  id: string
  name: string
  forms: number
  marked?: boolean
}

export interface CheckCount {
  key: string
  text: string
  n: number
}

export interface StatusCount {
  key: string
  label: string
  n: number
}

export interface RisingItem {
  kind: 'type' | 'model'
  name: string
  recent: number
  usual: number
  series: number[]
}

export interface Rising {
  from: string
  to: string
  windows: number
  items: RisingItem[]
  more?: number
}

export interface ModelCounts {
  model: string
  n: number
  byType: Record<string, number>
}

export interface MonthCounts {
  month: string
  n: number
  byType: Record<string, number> | null
}

export interface ServiceRow {
  type: string
  /** One count per bucket, then the cases without a usable sales date. */
  buckets: number[]
  median: number
  known: number
}

export interface Bucket {
  label: string
  upto: number
}

export interface CaseSources {
  reading: Src[]
  asking: Src[]
  markedNotice: boolean
}

/** GET /api/cases. */
export interface CasesAnswer {
  all: number
  selected: number
  counted: number
  by: '' | 'found'
  types: CountRow[]
  reported: CountRow[]
  centers: CountRow[]
  experts: CountRow[]
  letters: CountRow[]
  models: ModelCounts[]
  months: MonthCounts[]
  sold: { month: string; n: number }[]
  service: ServiceRow[]
  findings: Record<string, Record<string, number>>
  buckets: Bucket[]
  versions: VersionRow[]
  versionsMore: number
  /** The first page of the fridges found again; repeatCount counts them all. */
  repeats: Repeat[]
  repeatCount: number
  bursts: { groups: number; cases: number }
  checks: CheckCount[]
  statuses: StatusCount[]
  rising: Rising | null
  list: CaseRow[]
  page: number
  pages: number
  unread: number
  orphans: number
  span: { from: number; to: number }
  choices: {
    types: string[]
    models: CountRow[]
    centers: CountRow[]
    chats: { id: string; name: string; n: number }[]
  }
  rules: { burstMinutes: number; burstMinimum: number }
  expertNames: Record<string, string>
  expertTS: Record<string, string[]>
  sources?: CaseSources
}

/** GET /api/cases/summary (typed with the start page's answers). */
export type { CaseSummary } from './types'

/** One failure type as stored: id 0 for one not stored yet. */
export interface FailureType {
  id: number
  name: string
  words: string[]
  deny: boolean
}

/** A failure type of the case index with its counts. */
export interface CountedType extends FailureType {
  n: number
  byHand: number
}

/** One field of the complaint form with the names that introduce it. */
export interface FormField {
  key: string
  title: string
  names: string[]
}

/** The reading rules. */
export interface Rules {
  fields: FormField[]
  partWords: string[]
  denyAfter: string[]
  denyBefore: string[]
}

/** GET and POST /api/failure-types. */
export interface FailureTypesAnswer {
  types: CountedType[]
  unsorted: number
  defaults: FailureType[]
  rules: Rules
  defaultRules: Rules
  unread: number
}
