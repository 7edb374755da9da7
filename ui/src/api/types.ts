// The archive's JSON answers, typed once. Field names are the JSON keys; keys
// the server leaves out when empty are optional.

export type Tone = 'ok' | 'wait' | 'bad'

/** A person as the server shows them; color is 0..11, -1 for the owner ("me"). */
export interface ApiPerson {
  id: string
  name: string
  color: number
  phone?: string
}

export interface ApiQuote {
  text?: string
  who?: string
  id?: number
  guess?: boolean
}

export interface ApiRel {
  id: number
  sure: boolean
}

export interface ApiReaction {
  emoji: string
  n: number
  who?: string[]
}

export type MediaStatus =
  | 'stored'
  | 'pending'
  | 'retry_requested'
  | 'missing_export'
  | 'not_in_backup'
  | 'expired'
  | 'not_on_phone'
  | 'unrecoverable'
  | 'unreadable'
  | 'not_imported'
  | 'not_kept'
  | (string & {})

export interface ApiMedia {
  status: MediaStatus
  error?: string
  mime?: string
  name?: string
  size?: number
  /** "/media/" and the file's SHA-256, only when the file is stored. */
  url?: string
  thumb?: string
  w?: number
  h?: number
  dur?: number
  voice?: boolean
}

export type MessageKind =
  | 'text'
  | 'image'
  | 'sticker'
  | 'video'
  | 'gif'
  | 'ptt'
  | 'audio'
  | 'document'
  | 'location'
  | 'contact'
  | 'poll'
  | 'revoked'
  | 'media'
  | 'album'
  | 'unknown'
  | 'system'
  | (string & {})

export type MessageSource = 'live' | 'history' | 'backup' | 'export'

/** The message record every message view shows. */
export interface ApiMsg {
  id: number
  chat: string
  chatName?: string
  ts: number
  approx?: 'min' | 'none'
  me?: boolean
  who: ApiPerson
  kind: MessageKind
  text?: string
  caption?: string
  quote?: ApiQuote
  forwarded?: boolean
  viewOnce?: boolean
  deleted?: number
  gone?: boolean
  edits?: number
  media?: ApiMedia
  codes?: string[]
  replyTo?: number
  replies?: number[]
  about?: ApiRel[]
  described?: ApiRel[]
  album?: number[]
  inAlbum?: number
  reactions?: ApiReaction[]
  sources?: MessageSource[]
  mentions?: Record<string, ApiPerson>
}

export interface LinkInfo {
  state: string
  label: string
  detail?: string
  tone: Tone
  account?: string
  name?: string
  since?: number
  phoneSeen?: number
  /** A PNG data address; only in answers of /api/link. */
  qr?: string
  code?: string
  error?: string
  savedThisRun?: number
  backfill?: boolean
  phoneAsk?: 'any' | 'night' | 'off'
  running: boolean
}

export interface Job {
  id: number
  kind: string
  title: string
  progress?: string
  pct?: number
  result?: string
  error?: string
  /** Ended unfinished because it was asked to stop. */
  stopped?: boolean
  done: boolean
  started: number
  finished?: number
}

export interface DiskInfo {
  used: number
  free: number
  total: number
  tone: Tone
}

export interface Status {
  link: LinkInfo
  toCheck: number
  jobs: Job[]
  lastSaved: number
  disk?: DiskInfo
}

/** [start of a local day in ms, number of messages that day] */
export type ActivityDay = [number, number]

export interface KindCounts {
  text: number
  photo: number
  video: number
  voice: number
  file: number
  deleted: number
  deletedKept: number
  other: number
}

export interface HomeAnswer {
  totals: { messages: number; people: number; chats: number; kinds: KindCounts }
  range: { from: number; to: number }
  activity: ActivityDay[]
  media: { saved: number; waiting: number; bytes: number; notYet: number; notKept: number; unreadable: number; lost: number }
  recent: ChatRow[]
  link: LinkInfo
  today: number
  setup: {
    linked: boolean
    backupImported: boolean
    exportImported: boolean
    backupsFound: number
    autostart?: boolean
  }
  attention: { kind: 'check' | 'missing' | 'link'; text: string; to: string; n: number }[]
}

export type ChatRole = 'complaints' | 'tests' | 'other' | 'ignore' | ''
export type KeepMode = 'full' | 'latest'

/** One chat of the chat list (and of the start page's recent chats); flags and counts left out when false or 0. */
export interface ChatRow {
  id: string
  name: string
  group: boolean
  export?: boolean
  count: number
  media: number
  from: number
  to: number
  last?: ApiMsg
  keep: KeepMode
  held?: number
  pinned?: boolean
  role?: ChatRole
}

export interface HistoryProgress {
  state: string
  mode: string
  got: number
  /** Left out until a message of the history has come. */
  oldest?: number
  requests: number
}

export interface ChatMoved {
  id: string
  movedFrom: string
}

export interface ChatInfo {
  id: string
  name: string
  group: boolean
  export: boolean
  count: number
  from: number
  to: number
  kinds: KindCounts
  activity: ActivityDay[]
  members: (ApiPerson & { n: number; last: number })[]
  sources: MessageSource[]
  codes: number
  keep: KeepMode
  /** Messages held back, by where they wait; a place with none is left out. */
  held: { history?: number; backup?: number }
  linked: boolean
  latestDays: number
  role?: ChatRole
  history?: HistoryProgress
  heldMedia: number
  heldNext: number
  holdDays: number
}

export interface ChatMessages {
  messages: ApiMsg[]
  older: boolean
  newer: boolean
  focus: number
}

export interface ChatFind {
  ids: number[]
  terms: string[]
  cut?: boolean
}

export interface MessageDetails {
  message: ApiMsg
  versions: { n: number; at: number; text: string }[]
  origins: { source: MessageSource; at: number; text?: string; n: number }[]
  conflicts: string[]
}

export interface ThreadAnswer {
  root: number
  focus: number
  messages: ApiMsg[]
}

/** page, per, facets and months are left out when the search asks for nothing the archive knows. */
export interface SearchAnswer {
  total: number
  page?: number
  per?: number
  results: ApiMsg[]
  terms: string[]
  facets?: {
    people: { id: string; name: string; color: number; n: number }[]
    chats: { id: string; name: string; n: number }[]
    kinds: Record<string, number>
  }
  /** [year-month in local time, count] */
  months?: [string, number][]
  /** Said when the answer leaves something out (lists past their bound, pages past the last one). */
  cut?: string
}

export interface SuggestAnswer {
  /** Counted up to 1,000, and only for three or more typed characters. */
  messages: number
  /** More than 1,000 messages match. */
  messagesMore?: boolean
  people: { id: string; name: string; color: number; phone?: string; n: number }[]
  chats: { id: string; name: string; group: boolean; count: number; media: number; from: number; to: number; keep: KeepMode | '' }[]
  units: { value: string; kind: 'barcode' | 'sr'; n: number }[]
}

export interface PeopleRow {
  id: string
  name: string
  color: number
  phone?: string
  n: number
  chats: number
  media: number
  first: number
  last: number
}

export interface PersonAnswer {
  person: ApiPerson
  count: number
  first: number
  last: number
  kinds: KindCounts
  activity: ActivityDay[]
  chats: { id: string; name: string; group: boolean; n: number; last: number }[]
  codes: { value: string; kind: 'barcode' | 'sr'; n: number }[]
  /** All the values the person named, when codes is cut to its first ones. */
  codesTotal?: number
  names?: { name: string; how: 'contact' | 'own' | 'export' }[]
  phones?: string[]
  /** The direct chat with the person; chat is left out while there is none. */
  direct?: { chat?: string; tracked: boolean; known: boolean }
}

export interface MediaAnswer {
  items: ApiMsg[]
  more: boolean
  counts: { photo: number; video: number; voice: number; file: number; missing: number; gone: number }
}

export interface UnitRow {
  value: string
  kind: 'barcode' | 'sr'
  n: number
  media: number
  first: number
  last: number
  chats: number
  latest?: ApiMsg
  thumb?: string
}

export interface UnitsAnswer {
  units: UnitRow[]
  total: number
  more: boolean
}

export interface UnitFacet {
  id: string
  name: string
  /** Left out when 0. */
  color?: number
  n: number
}

export interface UnitAnswer {
  value: string
  kind: 'barcode' | 'sr'
  /** Number of messages naming the value. */
  mentions: number
  /** Number of those with a stored file. */
  media: number
  messages: ApiMsg[]
  more: boolean
  people: UnitFacet[]
  chats: UnitFacet[]
  complaints: number
  roles: Record<string, ChatRole>
}

export interface ReviewItem {
  media: ApiMsg
  album?: ApiMsg[]
  text: ApiMsg
  score: number
  reasons: string[]
  answer?: 'yes' | 'no'
  at?: number
}

export interface ReviewAnswer {
  items: ReviewItem[]
  total: number
}

export interface ScanStatus {
  files: number
  codes: number
  photosLeft: number
  videosLeft: number
}

export interface ScanItem {
  sha: string
  url: string
  dur: number
}

export interface ScanNext {
  next: ScanItem | null
}

export interface ScanFrame {
  found: string[]
}

export interface ScanReport {
  sha: string
  frames: number
  state: 'unplayable' | 'none'
}

export interface Ok {
  ok: boolean
}

/** GET /api/cases/summary: the complaints card of the start page. */
export interface CaseSummary {
  all: number
  unread: number
  doubtful: number
  /** "YYYY-MM" of this month. */
  month: string
  thisMonth: number
  lastMonth: number
  top: CountRow[]
  unsorted: number
  /** Today's day of the month. */
  day: number
}

/** GET and POST /api/settings. */
export interface SettingsAnswer {
  dir: string
  version: string
  source: boolean
  /** Present, true, when the system starts this copy at login (then changed in its own settings). */
  startupByWindows?: boolean
  /** Absent when this copy can't start by itself at login. */
  autostart?: boolean
  /** Why this copy can't start when the user logs in (it runs from a temporary folder); then there is no autostart. */
  autostartRefused?: string
  /** false where no keyring answers, so the WhatsApp link's sign-in keys are kept unencrypted; absent otherwise. */
  keysEncrypted?: false
}

export interface BackupFound {
  dir: string
  device: string
  model?: string
  ios?: string
  date: number
  encrypted: boolean
  imported?: number
}

export interface ImportRun {
  kind: string
  name: string
  summary: string
  at: number
}

/** GET /api/imports. */
export interface ImportsAnswer {
  backups: BackupFound[]
  runs: ImportRun[]
  jobs: Job[]
  /** The folders looked in for iPhone backups. */
  roots: string[]
  lastFailure?: { title: string; error: string; at: number }
}

export interface MissingRow {
  chat?: string
  chatId?: string
  kind: string
  text: string
  n: number
  status: string
  actions?: ('link' | 'join' | 'seen' | (string & {}))[]
}

/** GET /api/health. */
export interface HealthAnswer {
  fileProblem?: string
  lastCheck?: { ok: boolean; at: number; records: number; files?: number; problem?: string } | null
  messages: number
  dbBytes: number
  mediaBytes: number
  files: number
  dir: string
  missing: MissingRow[]
}

export interface StorageUsage {
  /** When these were measured. */
  at: number
  total: number
  photos: number
  messages: number
  previews: number
  link: number
  logs: number
  other: number
}

export interface BackupState {
  /** The stored backup folder; absent until the first backup stores one. */
  dir?: string
  auto: boolean
  last?: number
  files?: number
  bytes?: number
  error?: string
  running?: boolean
  copies: 'none' | 'tracked' | 'chosen'
  copyChats: string[]
  copiesMade?: number
}

/** GET /api/storage. */
export interface StorageAnswer {
  usage: StorageUsage
  disk: DiskInfo
  pauseBelow: number
  dir: string
  holdDays: number
  holdChoices: number[]
  held: { files: number; bytes: number }
  chats: { id: string; name: string; tracked: boolean; files: number; bytes: number }[]
  places: { kind: string; label: string; path: string }[]
  canPick: boolean
  backup: BackupState
}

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

// The answers of the case page, the unread-posts list and the posts view,
// keys as the server writes them; keys left out when empty are optional.

/** Another case related to this one: maybe the same, joined in, or said to be different. */
export interface SameRow {
  key: string
  sr: string
  reported?: number
  problem?: string
  pair: string
  auto?: boolean
  clash?: boolean
}

export interface CaseDetails extends Omit<CaseRow, 'maybeSame' | 'joined' | 'different'> {
  maybeSame?: SameRow[]
  joined?: SameRow[]
  different?: SameRow[]
  checked?: boolean
  checkSig?: string
}

/** One evidence message: the message record with how it came to the case. */
export type CaseItem = ApiMsg & {
  how: string
  alsoKey?: string
  alsoSR?: string
}

/** A media message sent near the form that is not on this case. */
export interface NearbyEntry {
  msg: ApiMsg
  owner?: string
  ownerSR?: string
  ownerProblem?: string
  takenOff?: boolean
  closeCall?: boolean
}

export interface CaseAnswer {
  case: CaseDetails
  items: CaseItem[]
  sameUnit: CaseRow[]
  burst: CaseRow[]
  types: string[]
  statuses: { Key: string; Label: string }[]
  nearby: NearbyEntry[]
  nearbyCut: boolean
  byHand: Record<string, boolean>
}

export type MediaAction = 'add' | 'remove' | 'auto'

export interface UnreadPost {
  msg: ApiMsg
  found: string[]
  on: { key: string; sr: string; barcode: string }[]
  part: boolean
}

export interface OrphanRow {
  key: string
  type: string
  status: string
  note: string
  photo: number
  msg?: ApiMsg
}

export interface UnreadAnswer {
  posts: UnreadPost[]
  orphans: OrphanRow[]
}

/** The body of POST /api/cases/review. */
export interface ReviewBody {
  key: string
  decision?: 'same' | 'different'
  undo?: boolean
  photo?: number
  /** The case's check signature when it was shown, so a case changed since is not checked unseen. */
  sig?: string
}

export interface PostSource {
  id: string
  name: string
  tracked: boolean
  n: number
}

export interface PostReport {
  id: number
  chat: string
  chatName: string
  ts: number
  who: ApiPerson
  me?: boolean
  messages: ApiMsg[]
  fields?: Record<string, string>
  rest?: string
  codes?: string[]
}

export interface PostColumn {
  key: string
  label: string
  n: number
}

export interface PostUnit {
  value: string
  kind: string
  n: number
}

export interface PostsAnswer {
  role: 'tests' | 'other'
  chats: PostSource[]
  reports: PostReport[]
  total: number
  columns: PostColumn[]
  units: PostUnit[]
  /** The cursor of the next page, handed back as it came; absent on the last page. */
  before?: string | number
  cut?: boolean
}
