// The answers of the case page, the unread-posts list and the posts view,
// keys as the server writes them; keys left out when empty are optional.
import type { CaseRow } from './cases'
import type { ApiMsg, ApiPerson } from './types'

export type { CaseRow }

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
